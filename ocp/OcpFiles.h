// The OCP file store in flash: uploaded images and fonts under /flash/ocp/,
// and the temporary image of DrawImage under /tmp/. Module paths here are
// mapped under the sysroot by these functions. Shared by every session
// without a lock (the file system keeps each call whole). Internal to ocp/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::ocp {

inline constexpr const char* kStoreDir = "/flash/ocp/";
inline constexpr const char* kImageDir = "/flash/ocp/images/";
inline constexpr const char* kFontDir = "/flash/ocp/fonts/";
inline constexpr const char* kFormatDir = "/flash/ocp/format/";
// Names the user gives fit a 64-byte field with their zero.
inline constexpr size_t kMaxNameLength = 63;

// Creates the store's four directories (mode 0755); existing ones are fine.
void makeStoreDirectories();

// A name that stays inside its directory and names one file: not empty, at
// most 63 characters, without "/", ".." or "*".
bool isPlainFileName(std::string_view name);

// The temporary image file of one session: "/tmp/ocptmpimage.<n>.img", so
// that sessions uploading at the same time never share it.
std::string temporaryImagePath(int sessionNumber);

// Appends "%8d  %s\r\n" per regular file of `dir` in directory order and
// "%d Files\r\n". A directory that cannot be opened lists no file.
void appendListing(const char* dir, std::string* out);

// Removes every regular file of `dir`: false when one removal failed or the
// directory cannot be opened.
bool removeAllFiles(const char* dir);
// Removes one file: false when it could not be removed.
bool removeFile(const std::string& modulePath);

// Writes `length` bytes as the whole file. False when nothing was to be
// written or any write failed; the partial file is then removed.
bool writeWholeFile(const std::string& modulePath, const uint8_t* data, size_t length);

}  // namespace tavik::ocp
