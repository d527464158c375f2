/*
 * Exercises NVML calls through a loader that opens the library at run time, once with a name that
 * cannot be found and once with a fake library. nvml_loader_set_library has to come before
 * nvmlInit_v2, and the device queries need a successful init.
 */
#include "gpu/nvml_api.h"
#include "gpu/nvml_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// The library is loaded once per process: the missing-library case runs in a child.
TEST(NvmlLoaderTest, MissingLibraryIsReported) {
    // The checks collapse into one exit code, since expectations recorded in the child process
    // would not reach the parent.
    EXPECT_EXIT(
        {
            nvml_loader_set_library("libqorin-no-such-nvml.so.1");
            unsigned n = 0;
            const bool ok = nvmlInit_v2() == NVML_ERROR_LIBRARY_NOT_FOUND &&
                            nvmlDeviceGetCount_v2(&n) == NVML_ERROR_UNINITIALIZED &&
                            std::string(nvmlErrorString(NVML_ERROR_LIBRARY_NOT_FOUND)) ==
                                "NVML Shared Library Not Found";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NvmlLoaderTest, CallsReachTheLoadedLibrary) {
    char tmpl[] = "/tmp/qorin-nvml-loader-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The library keeps its own platform root: point it at this test's (empty) machine first.
    void* lib = dlopen(QORIN_FAKE_NVML, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto set_root = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "fake_nvml_set_root"));
    ASSERT_NE(set_root, nullptr);
    // dlopen gives back the same loaded copy for a file already open, so the root set here holds
    // for the loader too.
    set_root(tmpl);
    nvml_loader_set_library(QORIN_FAKE_NVML);
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    unsigned n = 0;
    ASSERT_EQ(nvmlDeviceGetCount_v2(&n), NVML_SUCCESS);
    EXPECT_EQ(n, 1u);
    nvmlDevice_t d;
    ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &d), NVML_SUCCESS);
    char uuid[96] = {};
    ASSERT_EQ(nvmlDeviceGetUUID(d, uuid, sizeof(uuid)), NVML_SUCCESS);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(uuid).rfind("GPU-", 0), 0u);
    EXPECT_STREQ(nvmlErrorString(NVML_ERROR_NOT_FOUND), "Not Found");
    EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
    dlclose(lib);
    std::filesystem::remove_all(tmpl);
}

}  // namespace
