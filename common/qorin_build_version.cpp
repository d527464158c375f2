#include "common/qorin_build_version.h"

// QORIN_VERSION_TEXT and QORIN_COMMIT_ID come from the build (common/CMakeLists.txt).
namespace {
constexpr char s_commit[] = QORIN_COMMIT_ID;
constexpr char s_version[] = QORIN_VERSION_TEXT;
static_assert(sizeof(s_commit) == 9, "the commit id is 8 hex digits");
}  // namespace

const char* qorin_version_str() { return s_version; }
const char* qorin_commit_str() { return s_commit; }
const char* get_driver_product_line_str() { return "Tanquor"; }
