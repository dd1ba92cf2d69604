// The test programs' precompiled header (GoogleTest, GoogleMock and the
// standard headers most tests use) is built with this empty file.
