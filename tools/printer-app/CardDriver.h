// The card printer's PAPPL driver: what a card is in IPP terms (one medium,
// ISO ID-1, borderless, both orientations, one or two sides, colour or the
// resin panel alone, the ribbon, resin black, overlay and eject as the
// printer's own attributes), the raster callbacks that turn PAPPL's pages
// into whole cards through CardAssembler and print them through the
// device's printer session, PDF documents through poppler's pdftoppm into
// the same road, the printer's state from the module's status words and
// the ribbon as its supply. Internal to tools/printer-app.
//
// PAPPL calls the raster callbacks of one job on that job's thread; the
// job's state is the job's data. The status callback runs on a client's
// thread and opens a connection of its own.
#pragma once

#include <pappl/pappl.h>

namespace tavik::printerapp {

inline constexpr char kDriverName[] = "tavik_card";

// The drivers for papplMainloop / papplSystemSetPrinterDrivers.
pappl_pr_driver_t* drivers(int* count);

// Driver callback: fills the card printer's capabilities and callbacks.
bool initDriver(pappl_system_t* system, const char* driverName, const char* deviceUri,
                const char* deviceId, pappl_pr_driver_data_t* data, ipp_t** attrs, void* cbData);

// Creation callback: the module noted as having its printer, the ribbon
// shown as a supply of unknown level until a job reads its count, the
// printer's cleaning page added to its web pages, the printer announced
// over DNS-SD.
void printerCreated(pappl_printer_t* printer, void* cbData);

// Auto-add callback: the card driver for a tavik:// device, null otherwise.
const char* autoAddDriver(const char* deviceInfo, const char* deviceUri, const char* deviceId,
                          void* cbData);

// The application/pdf filter (registered for image/pwg-raster).
bool printPdf(pappl_job_t* job, pappl_device_t* device, void* cbData);

}  // namespace tavik::printerapp
