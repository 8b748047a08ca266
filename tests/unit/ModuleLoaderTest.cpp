// Module loading for start-up's preload: the failure texts of reading a module file (the
// reason is the failing call's own), the insert call observed through its seam, and the
// rule that only root's own, unshared, non-link files are inserted.
#include "LogCapture.h"
#include "TestSupport.h"

#include "driver/ModuleLoader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Records every insert and answers with `result` and `error`.
struct InsertRecorder {
    // The image is kept with its explicit size, so embedded zero bytes survive the copy.
    struct Call {
        std::string image;
        std::string params;
    };
    // These are static because the seam is a plain function pointer with no context. A result of 0
    // means success.
    static std::vector<Call> calls;
    static long result;
    static int error;

    static long insert(const void* image, unsigned long size, const char* params)
    {
        calls.push_back({std::string(static_cast<const char*>(image), size), params});
        // errno is set only on failure, as the real call would do, so the loader reads it as that
        // call's error.
        if (result != 0)
            errno = error;
        return result;
    }
};
std::vector<InsertRecorder::Call> InsertRecorder::calls;
long InsertRecorder::result = 0;
int InsertRecorder::error = 0;

class ModuleLoaderTest : public ::testing::Test {
protected:
    // The recorder is reset and the seam saved and replaced before every test; TearDown puts the
    // saved pointer back.
    void SetUp() override
    {
        InsertRecorder::calls.clear();
        InsertRecorder::result = 0;
        InsertRecorder::error = 0;
        saved = ModuleLoader::insertCall;
        ModuleLoader::insertCall = InsertRecorder::insert;
    }
    void TearDown() override { ModuleLoader::insertCall = saved; }

    ModuleLoader::InsertCall saved = nullptr;
    TempDir dir;
    LogCapture log;
};

// A missing file logs two lines: one with errno's number and text, and one naming the reason. An
// empty file gets a zero-byte message, and its reason is ENODATA's text even though errno was
// zeroed.
TEST_F(ModuleLoaderTest, UnreadableFileNamesTheErrorOfTheCallThatFailed)
{
    const std::string missing = dir.file("missing.ko"), empty = dir.file("empty.ko");
    writeWholeFile(empty, "");
    struct Case {
        std::string path;
        std::string first;
        std::string reason;
    };
    const Case cases[] = {
        {missing, "Failed to load driver " + missing + ", 2 (No such file or directory)", "No such file or directory"},
        {empty, "Error, zero byte " + empty + ", its probably corrupt", strerror(ENODATA)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Clearing errno keeps a value left by the previous case out of the messages.
        errno = 0;
        EXPECT_FALSE(ModuleLoader::loadModule(wxString::FromUTF8(c.path), nullptr));
        EXPECT_TRUE(log.has(wxLOG_Error, c.first));
        EXPECT_TRUE(log.has(wxLOG_Error, "Cannot read '" + c.path + "': " + c.reason));
    }
    // Neither unreadable file reaches the insert call.
    EXPECT_TRUE(InsertRecorder::calls.empty());
}

TEST_F(ModuleLoaderTest, ImageGoesToTheInsertCallAndItsRefusalIsExplained)
{
    const std::string path = dir.file("m.ko");
    // The explicit length 17 writes the embedded zero byte and the bytes after it, and the check
    // compares the same literal.
    writeWholeFile(path, std::string("\x7f" "ELF-module\0image", 17));
    ASSERT_TRUE(ModuleLoader::loadModule(wxString::FromUTF8(path), nullptr));
    ASSERT_EQ(InsertRecorder::calls.size(), 1u);
    EXPECT_EQ(InsertRecorder::calls[0].image, std::string("\x7f" "ELF-module\0image", 17));
    // A null parameter pointer reaches the insert call as an empty string.
    EXPECT_EQ(InsertRecorder::calls[0].params, "");

    struct Case {
        int error;
        std::string reason;
    };
    // Four errno values have their own reason text, while EEXIST falls back to strerror's.
    const Case cases[] = {
        {ENOENT, "Unknown symbol in module"}, {ESRCH, "Module has wrong symbol version"},
        {ENOEXEC, "Invalid module format"},   {EINVAL, "Invalid parameters"},
        {EEXIST, strerror(EEXIST)},  // already loaded
    };
    // A result of -1 makes every insert fail with the case's errno, and that -1 appears in the
    // message.
    InsertRecorder::result = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        InsertRecorder::error = c.error;
        EXPECT_FALSE(ModuleLoader::loadModule(wxString::FromUTF8(path), nullptr));
        EXPECT_TRUE(log.has(wxLOG_Error, "init_module error inserting '" + path + "': -1 " + c.reason +
                                             ". Your kernel probably was not compiled with dynamic module "
                                             "loading functionality"));
    }
}

// Only regular files owned by root and writable by nobody else are inserted; core first.
TEST_F(ModuleLoaderTest, PairIsInsertedOnlyFromTrustedFiles)
{
    // Giving files to another owner and checking root ownership need an effective uid of 0.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own and hand over module files";
    struct Case {
        const char* name;
        void (*spoil)(const std::string& core, const std::string& vhci);
        size_t inserts;
        const char* untrusted;  // the file named in the refusal, or null
    };
    const Case cases[] = {
        {"rootOwnedOnlyRootWrites", [](const std::string&, const std::string&) {}, 2, nullptr},
        {"groupWritable", [](const std::string&, const std::string& v) { chmod(v.c_str(), 0664); }, 0, "vhci-hcd.ko"},
        {"worldWritable", [](const std::string& c, const std::string&) { chmod(c.c_str(), 0646); }, 0, "usbip-core.ko"},
        {"ownedByAnotherUser",
         [](const std::string&, const std::string& v) { EXPECT_EQ(chown(v.c_str(), 1000, 1000), 0); }, 0,
         "vhci-hcd.ko"},
        {"linkToARootFile",
         [](const std::string& c, const std::string&) {
             const std::string target = c + ".real";
             EXPECT_EQ(rename(c.c_str(), target.c_str()), 0);
             EXPECT_EQ(symlink(target.c_str(), c.c_str()), 0);
         },
         0, "usbip-core.ko"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir modules;
        const std::string core = modules.file("usbip-core.ko"), vhci = modules.file("vhci-hcd.ko");
        writeWholeFile(core, "core-image");
        writeWholeFile(vhci, "vhci-image");
        chmod(core.c_str(), 0644);
        chmod(vhci.c_str(), 0644);
        // Each spoil damages one file after both are made mode 0644 and owned by root.
        c.spoil(core, vhci);
        InsertRecorder::calls.clear();
        LogCapture seen;
        // The directory is passed with a trailing slash, and the result is true only when both
        // modules were inserted.
        EXPECT_EQ(ModuleLoader::loadModulePair(wxString::FromUTF8(modules.path() + "/"), nullptr), c.inserts == 2);
        // Zero inserts even when only the second file is bad, so both files are checked before the
        // first insert.
        ASSERT_EQ(InsertRecorder::calls.size(), c.inserts);
        if (c.inserts == 2) {
            // The core image is inserted before the controller image.
            EXPECT_EQ(InsertRecorder::calls[0].image, "core-image");
            EXPECT_EQ(InsertRecorder::calls[1].image, "vhci-image");
        }
        if (c.untrusted) {
            EXPECT_TRUE(seen.has(wxLOG_Error, "Module file " + modules.file(c.untrusted) +
                                                  " is not a regular file owned by root and writable only by "
                                                  "root, not loaded"));
        }
    }
}

// The core insert fails with ENOEXEC, so loading stops after one call and the controller image is
// never sent.
TEST_F(ModuleLoaderTest, FailedCoreInsertLeavesTheControllerModuleOut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own module files";
    writeWholeFile(dir.file("usbip-core.ko"), "core-image");
    writeWholeFile(dir.file("vhci-hcd.ko"), "vhci-image");
    chmod(dir.file("usbip-core.ko").c_str(), 0644);
    chmod(dir.file("vhci-hcd.ko").c_str(), 0644);
    InsertRecorder::result = -1;
    InsertRecorder::error = ENOEXEC;
    EXPECT_FALSE(ModuleLoader::loadModulePair(wxString::FromUTF8(dir.path() + "/"), nullptr));
    ASSERT_EQ(InsertRecorder::calls.size(), 1u);
    EXPECT_EQ(InsertRecorder::calls[0].image, "core-image");
}

}  // namespace
