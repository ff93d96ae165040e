#pragma once

namespace quillet {

// The software's version, shown in generated files and on the admin pages.
inline constexpr const char* SBC_VERSION = "1.0.0";

}  // namespace quillet
