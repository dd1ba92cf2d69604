// The one reader of the kernel's USB device list, on the odd lines its three
// users rely on: the printer port (identity and strings), the card link
// (ports and device numbers from "T:" lines only) and the hub listing
// (product strings, long lines read in pieces).
#include "platform/UsbDeviceList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::platform {
namespace {

struct Case {
  const char* why;
  std::string list;
  size_t devices;
  size_t at;  // the device the expectations are about
  UsbDevice want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.why; }

UsbDevice topology(int bus, int level, int parent, int port, int number) {
  UsbDevice d;
  d.bus = bus;
  d.level = level;
  d.parent = parent;
  d.port = port;
  d.number = number;
  return d;
}

UsbDevice identity(UsbDevice d, const char* vendor, const char* product, const char* revision,
            size_t after) {
  d.hasIdentity = true;
  d.vendor = vendor;
  d.productId = product;
  d.revision = revision;
  d.linesAfterIdentity = after;
  return d;
}

UsbDevice strings(UsbDevice d, const char* manufacturer, const char* product, const char* serial) {
  d.manufacturer = manufacturer;
  d.product = product;
  d.hasProduct = product[0] != '\0';
  d.serial = serial;
  return d;
}

class UsbDeviceListTest : public ::testing::TestWithParam<Case> {};

TEST_P(UsbDeviceListTest, ReadsTheDevice) {
  const Case& c = GetParam();
  const std::vector<UsbDevice> got = parseUsbDevices(c.list);
  ASSERT_EQ(got.size(), c.devices);
  if (c.devices == 0) return;
  const UsbDevice& d = got[c.at];
  const UsbDevice& w = c.want;
  EXPECT_EQ(d.bus, w.bus);
  EXPECT_EQ(d.level, w.level);
  EXPECT_EQ(d.parent, w.parent);
  EXPECT_EQ(d.port, w.port);
  EXPECT_EQ(d.number, w.number);
  EXPECT_EQ(d.hasIdentity, w.hasIdentity);
  EXPECT_EQ(d.vendor, w.vendor);
  EXPECT_EQ(d.productId, w.productId);
  EXPECT_EQ(d.revision, w.revision);
  EXPECT_EQ(d.linesAfterIdentity, w.linesAfterIdentity);
  EXPECT_EQ(d.manufacturer, w.manufacturer);
  EXPECT_EQ(d.product, w.product);
  EXPECT_EQ(d.hasProduct, w.hasProduct);
  EXPECT_EQ(d.serial, w.serial);
}

const std::string kPrinter =
    "T:  Bus=01 Lev=02 Prnt=02 Port=00 Cnt=01 Dev#=  3 Spd=12   MxCh= 0\n"
    "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
    "P:  Vendor=0016 ProdID=2A0F Rev= 1.05\n"
    "S:  Manufacturer=Tavik\n"
    "S:  Product=TC-D200\n"
    "S:  SerialNumber=A1\r\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, UsbDeviceListTest,
    ::testing::Values(
        Case{"a whole device", kPrinter, 1, 0,
             strings(identity(topology(1, 2, 2, 0, 3), "0016", "2A0F", "1.05", 3), "Tavik",
                     "TC-D200", "A1\r")},
        Case{"an empty list", "", 0, 0, {}},
        // The printer port's test lists have no "T:" lines.
        Case{"identity lines alone are one device each",
             "P:  Vendor=1d6b ProdID=0002 Rev= 3.10\nP:  Vendor=0016 ProdID=00ff Rev= 1.00\n", 2, 1,
             identity(UsbDevice{}, "0016", "00ff", "1.00", 0)},
        // The card link takes ports and device numbers from "T:" lines only.
        Case{"a P: line's Port= and Dev#= are not the device's",
             "T:  Bus=01 Lev=02 Prnt=02 Port=02 Cnt=03 Dev#=  5 Spd=12   MxCh= 0\n"
             "P:  Vendor=2a2b ProdID=0001 Rev= 1.00 Port=01 Dev#=  9\n",
             1, 0, identity(topology(1, 2, 2, 2, 5), "2a2b", "0001", "1.00", 0)},
        Case{"a T: line without numbers", "T:  Bus= Port=x Dev#=\n", 1, 0,
             topology(-1, -1, -1, -1, -1)},
        // Read in pieces of 255 characters: the product is cut, and the
        // rest of its line is no line of its own kind.
        Case{"a long product line", "T:  Bus=01 Lev=02 Prnt=02 Port=01 Dev#=  4\nS:  Product=" +
                                        std::string(300, 'x') + "\nT:  Bus=01\n",
             2, 0, strings(topology(1, 2, 2, 1, 4), "", std::string(243, 'x').c_str(), "")},
        Case{"strings before any T: line", "S:  Product=EHCI Host Controller\n", 1, 0,
             strings(UsbDevice{}, "", "EHCI Host Controller", "")},
        Case{"the first product line counts", "T:  Port=01 Dev#=4\nS:  Product=A\nS:  Product=B\n",
             1, 0, strings(topology(-1, -1, -1, 1, 4), "", "A", "")}),
    [](const ::testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

TEST(UsbDeviceList, AnEmptyProductStringStillCounts) {
  const auto devices = parseUsbDevices("T:  Port=01\nS:  Product=\n");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(devices[0].hasProduct);
  EXPECT_EQ(devices[0].product, "");
}

}  // namespace
}  // namespace tavik::platform
