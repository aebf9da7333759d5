// MD5 (RFC 1321), for the names other programs expect: the freedesktop
// thumbnail cache's file names and the GUID of an extended XMP packet.
#pragma once

#include <string>

// MD5 of Data as 32 lower-case hex digits.
std::string Md5Hex(const std::string& Data);
