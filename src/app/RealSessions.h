#pragma once

#include "app/SessionPorts.h"

namespace brelin {

// The program's sessions: HostSession and ViewerSession behind the flow's narrow interface.
SessionFactory RealSessionFactory();

}  // namespace brelin
