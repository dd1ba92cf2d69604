// Reading the image files that cards show (BMP, JPEG, PBM/PGM/PPM, Sun
// raster) with OpenCV's image codecs. Internal to render/.
//
// Those codecs bring some hundred libraries with them (GDAL among them),
// which cost the module about 38 MiB of resident memory from the moment
// they are loaded, whether or not an image is ever drawn. So they are not
// linked: they are loaded the first time an image is read, and stay.
#pragma once

#include <opencv2/core.hpp>
#include <string>

namespace tavik {

// The file's image as 8-bit BGR; an empty image when the file cannot be
// decoded or the codecs cannot be loaded. Thread-safe.
cv::Mat readImageFile(const std::string& hostPath);

// The run-time name of the codecs library that is loaded: the one name a
// module without development packages has ("libopencv_imgcodecs.so.406").
const char* imageCodecsLibrary();

}  // namespace tavik
