// orlith: the program a user starts (host and viewer in one).
#include "app/AppShell.h"
#include "app/RealSessions.h"

int main(int argc, char** argv) {
    return brelin::RunOrlith(argc, argv, brelin::RealSessionFactory());
}
