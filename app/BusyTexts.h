// The texts of the busy display: the container tabs widget and its worker
// jobs name them in processing(), the main window shows the text of the id
// while it is disabled.
#pragma once

#include <cstdint>

// Opening or creating a container, before its job runs.
constexpr uint32_t kBusyOpening = 0x110012;
// Opening: the container is open, its first folder level is read.
constexpr uint32_t kBusyOpeningContents = 0x110013;
// Sealing the modified containers after inactivity.
constexpr uint32_t kBusySealing = 0x110014;
// Closing a tab's container.
constexpr uint32_t kBusyClosing = 0x110030;
