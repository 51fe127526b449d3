#include "Platform/WaylandInputTrust.h"

#include "Platform/WaylandKeyInjector.h"

bool WaylandInputTrust::isTrusted() {
    return m_injector && m_injector->isReady();
}
