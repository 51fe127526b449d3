#pragma once

#include <functional>

// The lazily created shared instances (Store::shared(), AppState::shared(), ...) register how to
// drop themselves here when they are created. Tests call resetAll() between cases so that the
// next shared() starts afresh in the test's own folders; the application never does.
namespace SharedInstances {

void registerReset(std::function<void()> reset);
// Drops every registered instance, newest first, and forgets the registrations.
void resetAll();

} // namespace SharedInstances
