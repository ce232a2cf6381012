/*
 * Lists serial ports by walking the tty class folder under the sysfs root and keeping entries that
 * have a device link, sorted by name. DescribeDevice then resolves each link, records the bound
 * driver, and climbs parent folders to the first one holding idVendor and idProduct for USB
 * details. ModelOf chooses the model text for the friendly name from those findings. Both roots
 * are read from the environment at each call.
 */
#include "common/serial_ports.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

std::string EnvOr(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    // An empty variable counts as unset.
    return value && *value ? std::string(value) : std::string(fallback);
}

// First line of a sysfs attribute, without trailing blanks; empty when absent.
std::string ReadAttribute(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    // getline has already dropped the '\n'; this strips a '\r', spaces and tabs left at the end.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool IsWithin(const fs::path& path, const fs::path& root)
{
    // Compares whole path components, so /sys/devices/x is within /sys but /system is not. The
    // result is true only when every component of root matched.
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

void DescribeDevice(const fs::path& sysfsRoot, const fs::path& ttyEntry, SerialPortDevice& port)
{
    std::error_code ec;
    // Resolves the device link to its real folder. A tty whose link cannot be resolved keeps usb
    // false and an empty driver.
    const fs::path device = fs::canonical(ttyEntry / "device", ec);
    if (ec)
        return;

    // The driver link ends in the driver's name; for example, ".../drivers/ftdi_sio" gives
    // "ftdi_sio".
    const fs::path driverLink = fs::read_symlink(device / "driver", ec);
    if (!ec)
        port.driver = driverLink.filename().string();

    // ttyUSB: device is the usb-serial port below the USB interface; ttyACM:
    // device is the interface itself. Either way the USB device, the folder
    // with idVendor and idProduct, lies further up.
    const fs::path root = fs::canonical(sysfsRoot, ec);
    if (ec)
        return;
    // Climbs until the path leaves the root. The break below stops at the root itself, or at "/",
    // where parent_path no longer changes.
    for (fs::path dir = device; IsWithin(dir, root); dir = dir.parent_path()) {
        // An error from exists is treated as the file being absent.
        if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
            port.usb = true;
            port.vendorId = Lower(ReadAttribute(dir / "idVendor"));
            port.productId = Lower(ReadAttribute(dir / "idProduct"));
            port.product = ReadAttribute(dir / "product");
            break;
        }
        if (dir == root || dir == dir.parent_path())
            break;
    }
}

std::string ModelOf(const SerialPortDevice& port)
{
    // IDs are compared in lower case, as Lower stored them. Order of choice: the cradle bridge's
    // fixed text, then the USB product string, then the driver. If all are empty, no friendlyName
    // is set.
    if (port.usb && port.vendorId == "04e2" && port.productId == "1411")
        return kCradleBridgeModel;
    if (port.usb && !port.product.empty())
        return port.product;
    return port.driver;
}

}  // namespace

std::string SerialSysfsRoot() { return EnvOr("LODRAVIN_SYSFS", "/sys"); }

std::string SerialDevDir() { return EnvOr("LODRAVIN_DEVDIR", "/dev"); }

bool IsValidSerialPortName(std::string_view name)
{
    return !name.empty() && name.size() <= 31 && name.front() != '.' && name.find('/') == std::string_view::npos;
}

std::string SerialPortDevicePath(std::string_view name)
{
    std::string path = SerialDevDir();
    path += '/';
    path += name;
    return path;
}

bool ListSerialPortDevices(std::vector<SerialPortDevice>& out)
{
    out.clear();
    const fs::path root = SerialSysfsRoot();
    const fs::path classDir = root / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(classDir, ec);
    if (ec)
        return false;

    std::vector<std::string> names;
    // An error partway through ends the walk but keeps the names already found, and the function
    // still returns true.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code linkEc;
        // Existence is tested through the link; an error counts as no device.
        if (fs::exists(it->path() / "device", linkEc))
            names.push_back(it->path().filename().string());
    }
    // Byte order puts ttyS10 before ttyS2.
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        SerialPortDevice port;
        port.name = name;
        DescribeDevice(root, classDir / name, port);
        const std::string model = ModelOf(port);
        // For example, "XR21B1411 USB UART (ttyACM0)".
        if (!model.empty())
            port.friendlyName = model + " (" + name + ")";
        out.push_back(std::move(port));
    }
    return true;
}

std::vector<std::string> ListSerialPortNames()
{
    std::vector<SerialPortDevice> ports;
    // The result is ignored: on failure ports stays empty, so the names do too.
    ListSerialPortDevices(ports);
    std::vector<std::string> names;
    names.reserve(ports.size());
    for (const SerialPortDevice& port : ports)
        names.push_back(port.name);
    return names;
}
