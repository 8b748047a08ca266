/*
 * Covers the helpers for the kernel's virtual USB host controller in sysfs: parsing the kernel
 * release into a layout choice, building the attach, detach and status paths and the lines written
 * to them, mapping device speed bytes, and finding a free port in status text. The port search
 * takes a reader callback indexed by status file. This lets the tests feed text from a map and
 * record which files were opened.
 */
#include "driver/VhciSysfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <vector>

namespace {

// Status text as the kernel writes it: header, hs ports first, then ss; zero-padded.
std::string statusText(const std::vector<std::pair<std::string, int>>& ports, int firstPort = 0)
{
    // Each line holds the hub, a 4-digit port and a 3-digit status, then fixed placeholders. Ports
    // number on from firstPort so that several files can continue one sequence.
    std::string t = "hub port sta spd dev      sockfd local_busid\n";
    int port = firstPort;
    for (const auto& p : ports) {
        char line[96];
        snprintf(line, sizeof line, "%s  %04d %03d 000 00000000 000000 0-0\n", p.first.c_str(), port++, p.second);
        t += line;
    }
    return t;
}

} // namespace

TEST(VhciSysfs, KernelReleaseAndLayout)
{
    struct Case {
        const char* release;
        int major, minor;
        bool newLayout;
    } cases[] = {{"4.13.0-45-generic", 4, 13, true}, {"5.4.0", 5, 4, true}, {"3.10.0", 3, 10, false},
                 {"4.12.14", 4, 12, false},          {"6.1.0-18-amd64", 6, 1, true}};
    // Releases from 4.13 on use the new layout, 4.12 and 3.10 do not, and text after the minor
    // number is ignored.
    for (const Case& c : cases) {
        int major = 0, minor = 0;
        ASSERT_TRUE(VhciSysfs::parseKernelRelease(c.release, major, minor)) << c.release;
        EXPECT_EQ(major, c.major) << c.release;
        EXPECT_EQ(minor, c.minor) << c.release;
        EXPECT_EQ(VhciSysfs::isNewLayout(major, minor), c.newLayout) << c.release;
    }
    int major = 0, minor = 0;
    // Text without a leading number, and nullptr, fail to parse.
    EXPECT_FALSE(VhciSysfs::parseKernelRelease("linux", major, minor));
    EXPECT_FALSE(VhciSysfs::parseKernelRelease(nullptr, major, minor));
}

TEST(VhciSysfs, FileNames)
{
    // New-layout paths live under vhci_hcd.0 and old ones under vhci_hcd. Status file 0 has no
    // suffix and file N is status.N.
    EXPECT_EQ(VhciSysfs::attachPath(4, 13), "/sys/devices/platform/vhci_hcd.0/attach");
    EXPECT_EQ(VhciSysfs::attachPath(4, 12), "/sys/devices/platform/vhci_hcd/attach");
    EXPECT_EQ(VhciSysfs::detachPath(5, 4), "/sys/devices/platform/vhci_hcd.0/detach");
    EXPECT_EQ(VhciSysfs::statusPathNew(0), "/sys/devices/platform/vhci_hcd.0/status");
    EXPECT_EQ(VhciSysfs::statusPathNew(2), "/sys/devices/platform/vhci_hcd.0/status.2");
    EXPECT_EQ(VhciSysfs::statusPathOld(), "/sys/devices/platform/vhci_hcd/status");
}

TEST(VhciSysfs, AttachAndDetachLines)
{
    EXPECT_EQ(VhciSysfs::attachLine(0, 17, 4, 3), "0 17 4 3");
    EXPECT_EQ(VhciSysfs::attachLine(300, 1023, 254, 5), "300 1023 254 5"); // port written whole
    EXPECT_EQ(VhciSysfs::detachLine(12), "12");
}

TEST(VhciSysfs, SpeedsAndTheSuperSpeedRefusal)
{
    // Speed bytes 0, 1 and 2 map to 1, 2 and 3, and every byte from 3 up maps to 5.
    const uint32_t expected[] = {1, 2, 3, 5, 5, 5, 5, 5};
    for (uint8_t s = 0; s < 8; ++s)
        EXPECT_EQ(VhciSysfs::usbipSpeedFromByte(s), expected[s]) << int(s);
    // Only byte 3 on a kernel before 4.13 is refused; byte 7 also maps to 5 but is not checked.
    EXPECT_TRUE(VhciSysfs::refusesSuperSpeed(3, 4, 12));
    EXPECT_FALSE(VhciSysfs::refusesSuperSpeed(3, 4, 13));
    EXPECT_FALSE(VhciSysfs::refusesSuperSpeed(3, 5, 4));
    EXPECT_FALSE(VhciSysfs::refusesSuperSpeed(7, 4, 12)); // attached as 5 without the check
    EXPECT_FALSE(VhciSysfs::refusesSuperSpeed(2, 3, 10));
}

TEST(VhciSysfs, NewLayoutPicksTheFirstFreePortOfTheRightHub)
{
    // Ports 0–3 are hs with statuses 6, 5, 4, 4, and ports 4–6 are ss with 6, 4, 4; status 4 marks
    // a free port. Speeds 2 and 3 search hs and find port 2, while speed 5 searches ss and finds
    // port 5.
    std::string t = statusText({{"hs", 6}, {"hs", 5}, {"hs", 4}, {"hs", 4}, {"ss", 6}, {"ss", 4}, {"ss", 4}});
    EXPECT_EQ(VhciSysfs::findFreePortNew(t, 3), 2);
    EXPECT_EQ(VhciSysfs::findFreePortNew(t, 2), 2);
    EXPECT_EQ(VhciSysfs::findFreePortNew(t, 5), 5);
    // With no free hs port the result is -1, even though port 1 on ss is free.
    EXPECT_EQ(VhciSysfs::findFreePortNew(statusText({{"hs", 6}, {"ss", 4}}), 3), -1);
    // Zero-padded numbers are decimal, never octal.
    EXPECT_EQ(VhciSysfs::findFreePortNew(statusText({{"hs", 4}}, 8), 3), 8);
    EXPECT_EQ(VhciSysfs::findFreePortNew(statusText({{"hs", 4}}, 19), 3), 19);
    // The header line never counts, and garbage lines are skipped.
    EXPECT_EQ(VhciSysfs::findFreePortNew("hs 0001 004\n", 3), -1);
    // 0x1 and 00a are not decimal port numbers, so their lines are skipped. A status written as 4
    // without padding still counts.
    EXPECT_EQ(VhciSysfs::findFreePortNew("header\nhs 0x1 004\nhs 00a 004\nhs 0003 4\n", 3), 3);
    EXPECT_EQ(VhciSysfs::findFreePortNew("", 3), -1);
}

TEST(VhciSysfs, OldLayout)
{
    std::string t = "prt sta spd bus dev socket           local_busid\n"
                    "000 006 002 001 002 0000000000000003 1-1\n"
                    "001 004 000 000 000 0000000000000000 0-0\n";
    // Status is the second column, and port 001 with status 004 is the free one.
    EXPECT_EQ(VhciSysfs::findFreePortOld(t), 1);
    EXPECT_EQ(VhciSysfs::findFreePortOld("prt sta\n000 006\n"), -1);
}

TEST(VhciSysfs, SearchGoesThroughTheStatusFilesInOrder)
{
    std::map<int, std::string> files = {
        {0, statusText({{"hs", 6}, {"ss", 4}})},
        {1, statusText({{"hs", 6}, {"ss", 6}}, 2)},
        {2, statusText({{"hs", 4}, {"ss", 6}}, 4)},
    };
    std::vector<int> opened;
    auto reader = [&](int i, std::string& text) {
        opened.push_back(i);
        auto it = files.find(i);
        if (it == files.end())
            return ENOENT;
        text = it->second;
        return 0;
    };
    // Files 0, 1 and 2 hold ports 0–1, 2–3 and 4–5. For speed 3 only hs port 4 in file 2 is free,
    // so all three files are read.
    auto hs = VhciSysfs::usbip_vhci_get_free_port_new_method(3, reader);
    EXPECT_EQ(hs.port, 4);
    EXPECT_EQ(opened, (std::vector<int>{0, 1, 2}));

    opened.clear();
    auto ss = VhciSysfs::usbip_vhci_get_free_port_new_method(5, reader);
    // Speed 5 finds ss port 1 in file 0 and reads no further.
    EXPECT_EQ(ss.port, 1);
    EXPECT_EQ(opened, (std::vector<int>{0}));

    files[2] = statusText({{"hs", 6}}, 4);
    opened.clear();
    // With file 2 full, file 3 answers ENOENT. That ends the search as no free port, with
    // errorLevel set.
    auto none = VhciSysfs::usbip_vhci_get_free_port_new_method(3, reader);
    EXPECT_EQ(none.port, -1);
    EXPECT_EQ(none.error, "There are no more free vhci_hcd ports, this device cant be attached!");
    EXPECT_TRUE(none.errorLevel);
    EXPECT_EQ(opened, (std::vector<int>{0, 1, 2, 3}));
}

TEST(VhciSysfs, SearchFailures)
{
    // EACCES stops the search at once, with its errno in the text and errorLevel false.
    auto denied = VhciSysfs::usbip_vhci_get_free_port_new_method(3, [](int, std::string&) { return EACCES; });
    EXPECT_EQ(denied.port, -1);
    EXPECT_EQ(denied.error, "Error 13 reading vhci_hcd status");
    EXPECT_FALSE(denied.errorLevel);
    // Empty text is reported as error 0, and a negative return such as -EIO is printed as its
    // positive value.
    auto empty = VhciSysfs::usbip_vhci_get_free_port_new_method(3, [](int, std::string&) { return 0; });
    EXPECT_EQ(empty.error, "Error 0 determining free virtual port");
    auto readError = VhciSysfs::usbip_vhci_get_free_port_new_method(3, [](int, std::string&) { return -EIO; });
    EXPECT_EQ(readError.error, "Error 5 determining free virtual port");
    // Only the first 2,047 bytes of a file count.
    std::string big = "hub port sta\n" + std::string(2100, ' ') + "\nhs 0001 004\n";
    auto cut = VhciSysfs::usbip_vhci_get_free_port_new_method(3, [&](int i, std::string& t) {
        if (i > 0)
            return ENOENT;
        t = big;
        return 0;
    });
    // The free hs line lies past byte 2047 of file 0, and file 1 is missing, so no port is found.
    EXPECT_EQ(cut.port, -1);
}

