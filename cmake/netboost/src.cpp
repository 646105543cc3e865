// The one translation unit that compiles Boost.Asio (with its TLS layer) and
// Boost.Beast; see CMakeLists.txt next to it.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
