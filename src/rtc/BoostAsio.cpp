// The compiled part of Boost.Asio (with its TLS layer) and of Boost.Beast, once for the whole
// program. Every other translation unit that includes them sees only their declarations (the
// separate-compilation macros are set for the whole build), so it compiles and optimises only the
// templates it instantiates itself.
#include <utility>
// <utility> before the Boost headers: Boost 1.74 needs it under g++ 12.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
