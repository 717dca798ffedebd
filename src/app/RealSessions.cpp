#include "app/RealSessions.h"

namespace brelin {

// The host and viewer sessions are not in the tree yet: every incoming request is declined with
// "Host failed to initialize screen capture." and every offer fails with "Session initialization
// failed." until they are bound here.
SessionFactory RealSessionFactory() {
    return {};
}

}  // namespace brelin
