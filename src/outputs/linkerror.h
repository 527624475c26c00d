// libwebsockets' words for a connection that failed, made readable.
#pragma once

#include <string>

// libwebsockets 4.3 says a connection that could not be made as
// "conn fail: 111", the errno's number: that becomes the errno's text
// ("Connection refused"). Any other text is kept as it is.
std::string connectionErrorText(const char *libraryText);
