#include "render/ImageFile.h"

#include <dlfcn.h>

#include <opencv2/imgcodecs.hpp>

namespace tavik {
namespace {

// cv::imread(const cv::String&, int); cv::String is std::string.
using ReadFunction = cv::Mat (*)(const std::string&, int);
static_assert(std::is_same_v<decltype(&cv::imread), ReadFunction>);

#if _GLIBCXX_USE_CXX11_ABI
constexpr const char* kReadSymbol =
    "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi";
#else
constexpr const char* kReadSymbol = "_ZN2cv6imreadERKSsi";
#endif

ReadFunction loadCodecs() {
  // The library of the OpenCV the firmware was built with, by its run-time
  // name only: the unversioned name exists only where a development package
  // is installed, never on the module, and would hide a wrong name here.
  void* library = ::dlopen(imageCodecsLibrary(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  if (void* read = ::dlsym(library, kReadSymbol)) return reinterpret_cast<ReadFunction>(read);
  ::dlclose(library);
  return nullptr;
}

}  // namespace

const char* imageCodecsLibrary() { return TAVIK_IMGCODECS_SONAME; }

cv::Mat readImageFile(const std::string& hostPath) {
  static const ReadFunction read = loadCodecs();
  if (read == nullptr) return cv::Mat();
  try {
    return read(hostPath, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

}  // namespace tavik
