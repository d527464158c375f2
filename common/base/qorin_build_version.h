// Constants of the build that the daemons and the kernel-module stand-in share.
#pragma once

// The version text: major.minor.patch-build.g<8 hex digits of the commit id><4-character suffix>.
const char* qorin_version_str();
// The 8 lower-case hex digits of the commit id that the version text carries.
const char* qorin_commit_str();
// The product-line name, in static storage; `-v` prints it before the version text.
const char* get_driver_product_line_str();
