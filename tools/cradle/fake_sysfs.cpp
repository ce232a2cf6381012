/*
 * Builds on disk a sysfs-shaped tree of tty class devices and a dev folder of symbolic links for
 * FakeSysfs. Each Add method creates a device folder in the shape of one kind of port, optionally
 * links it to a driver under bus/, and registers it through AddClassDevice under class/tty. USB
 * devices are numbered by m_usbCount, which NextUsbDevice advances and AddClassDevice reads for
 * the dev attribute. All links inside the tree are relative, while LinkDevice links the dev folder
 * to the target path exactly as given.
 */
#include "tools/cradle/fake_sysfs.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace cradle {
namespace {

// Each attribute is one value plus a newline, written over any earlier file.
void WriteAttribute(const fs::path& file, const std::string& value) { std::ofstream(file) << value << '\n'; }

// The driver folder is created on demand and the link is made relative, so the tree stays
// consistent if the base folder is moved. create_symlink throws if the device already has a driver
// link.
void LinkDriver(const fs::path& root, const fs::path& device, const std::string& bus, const std::string& driver)
{
    const fs::path driverDir = root / "bus" / bus / "drivers" / driver;
    fs::create_directories(driverDir);
    fs::create_symlink(fs::relative(driverDir, device), device / "driver");
}

}  // namespace

FakeSysfs::FakeSysfs(std::string base) : m_base(std::move(base)), m_root(m_base + "/sys"), m_dev(m_base + "/dev")
{
    fs::create_directories(fs::path(m_root) / "class" / "tty");
    fs::create_directories(fs::path(m_root) / "devices" / "virtual" / "tty");
    fs::create_directories(m_dev);
}

// The error_code overloads keep the destructor from throwing. Only sys and dev are removed; the
// base folder and anything else in it stay.
FakeSysfs::~FakeSysfs()
{
    if (m_keep)
        return;
    std::error_code ec;
    fs::remove_all(m_root, ec);
    fs::remove_all(m_dev, ec);
}

// Numbering starts at 1: the first call gives ".../usb1/1-1", the second ".../usb1/1-2".
std::string FakeSysfs::NextUsbDevice()
{
    ++m_usbCount;
    return m_root + "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(m_usbCount);
}

// The dev attribute takes the current m_usbCount, so a tty added before any USB device gets
// "188:0", and non-USB ttys reuse the last USB number. An empty deviceDir leaves out the device
// link.
void FakeSysfs::AddClassDevice(const std::string& name, const std::string& classDir, const std::string& deviceDir)
{
    fs::create_directories(classDir);
    WriteAttribute(fs::path(classDir) / "dev", "188:" + std::to_string(m_usbCount));
    if (!deviceDir.empty())
        fs::create_symlink(fs::relative(deviceDir, classDir), fs::path(classDir) / "device");
    const fs::path entry = fs::path(m_root) / "class" / "tty" / name;
    fs::create_symlink(fs::relative(classDir, entry.parent_path()), entry);
}

void FakeSysfs::AddUsbSerial(const std::string& name, const std::string& vendorId, const std::string& productId,
                             const std::string& product, const std::string& driver)
{
    // Traced for "ttyUSB0" as the first device: usb ".../1-1", interface ".../1-1/1-1:1.0", port
    // ".../1-1:1.0/ttyUSB0", class device ".../ttyUSB0/tty/ttyUSB0".
    const std::string usb = NextUsbDevice();
    const std::string usbName = fs::path(usb).filename().string();
    const std::string interface = usb + "/" + usbName + ":1.0";
    const std::string port = interface + "/" + name;
    fs::create_directories(port);
    WriteAttribute(fs::path(usb) / "idVendor", vendorId);
    WriteAttribute(fs::path(usb) / "idProduct", productId);
    if (!product.empty())
        WriteAttribute(fs::path(usb) / "product", product);
    WriteAttribute(fs::path(interface) / "bInterfaceNumber", "00");
    LinkDriver(m_root, interface, "usb", driver);
    // Both the interface and the port get a driver link, under the usb and usb-serial buses
    // respectively.
    LinkDriver(m_root, port, "usb-serial", driver);
    AddClassDevice(name, port + "/tty/" + name, port);
}

void FakeSysfs::AddCradleBridge(const std::string& name)
{
    AddUsbSerial(name, "04e2", "1411", "XR21B1411", "xr_serial");
}

void FakeSysfs::AddUsbAcm(const std::string& name, const std::string& vendorId, const std::string& productId,
                          const std::string& product)
{
    const std::string usb = NextUsbDevice();
    const std::string usbName = fs::path(usb).filename().string();
    const std::string interface = usb + "/" + usbName + ":1.0";
    fs::create_directories(interface);
    WriteAttribute(fs::path(usb) / "idVendor", vendorId);
    WriteAttribute(fs::path(usb) / "idProduct", productId);
    if (!product.empty())
        WriteAttribute(fs::path(usb) / "product", product);
    LinkDriver(m_root, interface, "usb", "cdc_acm");
    // Unlike AddUsbSerial there is no port level: the tty hangs directly below the interface.
    AddClassDevice(name, interface + "/tty/" + name, interface);
}

void FakeSysfs::AddPlatformUart(const std::string& name, const std::string& driver)
{
    // The device folder is named driver.name, e.g. "serial8250.ttyS0".
    const std::string device = m_root + "/devices/platform/" + driver + "." + name;
    fs::create_directories(device);
    LinkDriver(m_root, device, "platform", driver);
    AddClassDevice(name, device + "/tty/" + name, device);
}

void FakeSysfs::AddVirtualTty(const std::string& name)
{
    AddClassDevice(name, m_root + "/devices/virtual/tty/" + name, "");
}

void FakeSysfs::AddBareTty(const std::string& name)
{
    // Gets a device link but no driver link and no USB attributes above it.
    const std::string device = m_root + "/devices/bare/" + name;
    fs::create_directories(device);
    AddClassDevice(name, device + "/tty/" + name, device);
}

void FakeSysfs::LinkDevice(const std::string& name, const std::string& target)
{
    const fs::path link = fs::path(m_dev) / name;
    std::error_code ec;
    // The old link is removed first, ignoring a missing one, because create_symlink fails on an
    // existing path.
    fs::remove(link, ec);
    fs::create_symlink(target, link);
}

}  // namespace cradle
