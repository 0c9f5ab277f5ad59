#pragma once
#include <cstdint>

namespace varkel {

// One step of a path: 0 diagonal (M), 1 vertical (X: a letter of A against a
// gap), 2 horizontal (Y: a letter of B against a gap), 3 stop.
enum MoveCode : uint8_t { kMoveM = 0, kMoveX = 1, kMoveY = 2, kMoveStop = 3 };

}  // namespace varkel
