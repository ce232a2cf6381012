/*
 * Tests the serial port listing against a fake sysfs tree. The fixture points the listing at that
 * tree through the LODRAVIN_SYSFS and LODRAVIN_DEVDIR environment variables. The tests cover the
 * port-name rule, the device path under the dev folder, the listing's name order and friendly
 * names, and what happens when the tree is empty or missing. They also check that the search for a
 * USB parent never climbs above the sysfs root.
 */
#include "common/serial_ports.h"
#include "tools/cradle/fake_sysfs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Points the port listing at a fake tree for the life of one test.
class SerialPortsTest : public ::testing::Test {
protected:
    // Set with overwrite, so every listing call in a test reads the fake tree; the destructor
    // unsets both so later tests see the defaults.
    SerialPortsTest() : m_tree(std::filesystem::current_path().string() + "/fake")
    {
        setenv("LODRAVIN_SYSFS", m_tree.Root().c_str(), 1);
        setenv("LODRAVIN_DEVDIR", m_tree.DevDir().c_str(), 1);
    }
    ~SerialPortsTest() override
    {
        unsetenv("LODRAVIN_SYSFS");
        unsetenv("LODRAVIN_DEVDIR");
    }
    cradle::FakeSysfs m_tree;
};

}  // namespace

// As the cases show, a name is 1 to 31 characters, holds no "/", and does not start with "."; a
// trailing dot is allowed.
TEST(SerialPortNames, ValidityRule)
{
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"ttyUSB0", true},
        {"ttyS0", true},
        {"COM3", true},
        {"a", true},
        {"abcdefghijklmnopqrstuvwxyz01234", true},    // 31
        {"abcdefghijklmnopqrstuvwxyz012345", false},  // 32
        {"", false},
        {"pts/3", false},
        {"/dev/ttyUSB0", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"tty.", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidSerialPortName(c.name), c.valid) << '"' << c.name << '"';
}

TEST(SerialPortNames, DevicePathHonoursTheDevFolder)
{
    // With the variable unset, or set to an empty string, the defaults /dev and /sys are used.
    unsetenv("LODRAVIN_DEVDIR");
    EXPECT_EQ(SerialPortDevicePath("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(SerialSysfsRoot(), "/sys");
    setenv("LODRAVIN_DEVDIR", "/tmp/fake-dev", 1);
    EXPECT_EQ(SerialPortDevicePath("ttyUSB0"), "/tmp/fake-dev/ttyUSB0");
    setenv("LODRAVIN_DEVDIR", "", 1);
    EXPECT_EQ(SerialDevDir(), "/dev");
    unsetenv("LODRAVIN_DEVDIR");
}

// The virtual ttys tty0 and console are left out, while a bare tty with no device stays in with
// empty fields. Names sort plainly, so ttyACM0 comes first and ttyX9 last. Vendor 04e2 with
// product 1411 gets "XR21B1411 USB UART" whatever the product text, and the uppercase "04E2"
// counts too. An empty product falls back to the driver name.
TEST_F(SerialPortsTest, ListsPortsInNameOrderWithFriendlyNames)
{
    m_tree.AddVirtualTty("tty0");
    m_tree.AddVirtualTty("console");
    m_tree.AddUsbSerial("ttyUSB1", "04e2", "1411", "XR21B1411");
    m_tree.AddUsbSerial("ttyUSB0", "0403", "6001", "FT232R USB UART", "ftdi_sio");
    m_tree.AddUsbSerial("ttyUSB2", "067b", "2303", "", "pl2303");
    m_tree.AddUsbAcm("ttyACM0", "2e8a", "000a", "Pico");
    m_tree.AddPlatformUart("ttyS0");
    m_tree.AddBareTty("ttyX9");
    m_tree.AddUsbSerial("ttyUSB3", "04E2", "1411", "", "xr_serial");

    std::vector<SerialPortDevice> ports;
    ASSERT_TRUE(ListSerialPortDevices(ports));
    const struct {
        const char* name;
        const char* friendlyName;
        bool usb;
        const char* driver;
    } expected[] = {
        {"ttyACM0", "Pico (ttyACM0)", true, "cdc_acm"},
        {"ttyS0", "serial8250 (ttyS0)", false, "serial8250"},
        {"ttyUSB0", "FT232R USB UART (ttyUSB0)", true, "ftdi_sio"},
        {"ttyUSB1", "XR21B1411 USB UART (ttyUSB1)", true, "xr_serial"},
        {"ttyUSB2", "pl2303 (ttyUSB2)", true, "pl2303"},
        {"ttyUSB3", "XR21B1411 USB UART (ttyUSB3)", true, "xr_serial"},
        {"ttyX9", "", false, ""},
    };
    ASSERT_EQ(ports.size(), std::size(expected));
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(ports[i].name, expected[i].name);
        EXPECT_EQ(ports[i].friendlyName, expected[i].friendlyName);
        EXPECT_EQ(ports[i].usb, expected[i].usb);
        EXPECT_EQ(ports[i].driver, expected[i].driver);
    }
    // ports[3] is ttyUSB1, and ports[2] is ttyUSB0, whose product text is kept raw.
    EXPECT_EQ(ports[3].vendorId, "04e2");
    EXPECT_EQ(ports[3].productId, "1411");
    EXPECT_EQ(ports[2].product, "FT232R USB UART");

    // The plain name list follows the same order as the device list.
    const std::vector<std::string> names = ListSerialPortNames();
    ASSERT_EQ(names.size(), ports.size());
    EXPECT_EQ(names.front(), "ttyACM0");
}

TEST_F(SerialPortsTest, EmptyAndMissingTrees)
{
    // Given one stale entry, so the check shows the list is cleared rather than appended to.
    std::vector<SerialPortDevice> ports{SerialPortDevice{}};
    ASSERT_TRUE(ListSerialPortDevices(ports));
    EXPECT_TRUE(ports.empty());

    // With a root that does not exist, the call returns false and still empties the vector.
    setenv("LODRAVIN_SYSFS", (m_tree.Root() + "/nowhere").c_str(), 1);
    ports.resize(2);
    EXPECT_FALSE(ListSerialPortDevices(ports));
    EXPECT_TRUE(ports.empty());
    EXPECT_TRUE(ListSerialPortNames().empty());
}

// A USB device must be found only inside the tree: a folder above the sysfs
// root with USB attributes never makes a tty a USB port.
TEST_F(SerialPortsTest, WalkStopsAtTheSysfsRoot)
{
    m_tree.AddPlatformUart("ttyS1");
    const std::filesystem::path above = std::filesystem::path(m_tree.Root()).parent_path();
    std::ofstream(above / "idVendor") << "04e2\n";
    std::ofstream(above / "idProduct") << "1411\n";
    std::vector<SerialPortDevice> ports;
    ASSERT_TRUE(ListSerialPortDevices(ports));
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_FALSE(ports[0].usb);
    EXPECT_EQ(ports[0].friendlyName, "serial8250 (ttyS1)");
    // Removed by hand because the parent folder outlives the fixture's own tree.
    std::filesystem::remove(above / "idVendor");
    std::filesystem::remove(above / "idProduct");
}
