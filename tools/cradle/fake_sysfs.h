#pragma once
// Builds a small sysfs tree laid out as the kernel lays out tty devices, so
// that port listing and the cradle presence check can run against it (point
// LODRAVIN_SYSFS at Root()), and a dev folder whose names link to real
// devices such as pseudo-terminals (LODRAVIN_DEVDIR at DevDir()).

#include <string>

namespace cradle {

class FakeSysfs {
public:
    // Creates <base>/sys and <base>/dev; the folders are removed again by
    // the destructor unless Keep() was called.
    explicit FakeSysfs(std::string base);
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const std::string& Root() const { return m_root; }
    const std::string& DevDir() const { return m_dev; }
    void Keep() { m_keep = true; }

    // A USB serial converter (ttyUSB*): class device below the usb-serial
    // port, which sits below the USB interface of the USB device. An empty
    // product leaves the product attribute out.
    void AddUsbSerial(const std::string& name, const std::string& vendorId, const std::string& productId,
                      const std::string& product, const std::string& driver = "xr_serial");
    // The cradle's bridge: vendor 04e2, product 1411.
    void AddCradleBridge(const std::string& name);
    // A CDC-ACM modem (ttyACM*): class device below the USB interface.
    void AddUsbAcm(const std::string& name, const std::string& vendorId, const std::string& productId,
                   const std::string& product);
    // A built-in UART (ttyS*), whose device is a platform device.
    void AddPlatformUart(const std::string& name, const std::string& driver = "serial8250");
    // A tty without a device link (tty0, console): not a port.
    void AddVirtualTty(const std::string& name);
    // A tty whose device link leads to a device without a driver or USB
    // parent: a port whose model cannot be read.
    void AddBareTty(const std::string& name);

    // <dev folder>/<name> as a symbolic link to target (replaced if present).
    void LinkDevice(const std::string& name, const std::string& target);

private:
    std::string NextUsbDevice();
    void AddClassDevice(const std::string& name, const std::string& classDir, const std::string& deviceDir);

    std::string m_base, m_root, m_dev;
    int m_usbCount = 0;
    bool m_keep = false;
};

}  // namespace cradle
