#pragma once
// The serial ports of this machine, read from sysfs, and the rule for port
// names.
//
// A port is a tty under <sysfs>/class/tty that has a `device` link; its name
// is the bare tty name (ttyUSB0, ttyACM0, ttyS0) and its device file is
// <dev folder>/<name>. The sysfs root is /sys and the dev folder /dev unless
// the environment variables LODRAVIN_SYSFS and LODRAVIN_DEVDIR name others
// (read at every call).

#include <string>
#include <string_view>
#include <vector>

// Model text of the cradle's USB serial bridge (USB vendor 04e2, product 1411).
inline constexpr char kCradleBridgeModel[] = "XR21B1411 USB UART";

struct SerialPortDevice {
    std::string name;          // bare tty name
    std::string friendlyName;  // "<model> (<name>)"; empty when no model could be read
    bool usb = false;          // a USB device was found above the tty
    std::string vendorId;      // USB idVendor, lower-case hex
    std::string productId;     // USB idProduct, lower-case hex
    std::string product;       // USB product string
    std::string driver;        // name of the driver bound to the tty's device
};

std::string SerialSysfsRoot();
std::string SerialDevDir();

// A name is refused when it is empty, contains "/", begins with "." or is
// longer than 31 characters.
bool IsValidSerialPortName(std::string_view name);

// <dev folder>/<name>; the name is not checked.
std::string SerialPortDevicePath(std::string_view name);

// The present port devices in name order (byte order of the names). False,
// with out left empty, when the tty class folder cannot be read.
bool ListSerialPortDevices(std::vector<SerialPortDevice>& out);

// Only the names of ListSerialPortDevices; empty when none can be read.
std::vector<std::string> ListSerialPortNames();
