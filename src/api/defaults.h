// Addresses the gate parameters fall back to; set at build time (see docs/api.md).
#pragma once

#ifndef MANLESS_UPDATE_SERVER_ROOT
#define MANLESS_UPDATE_SERVER_ROOT "https://update.invalid"
#endif
#ifndef MANLESS_MAIN_ENGINE_ROOT
#define MANLESS_MAIN_ENGINE_ROOT "https://main-engine.invalid"
#endif

namespace api {

inline constexpr const char* kUpdateServerRoot = MANLESS_UPDATE_SERVER_ROOT;
inline constexpr const char* kMainEngineRoot = MANLESS_MAIN_ENGINE_ROOT;

}  // namespace api
