// The one translation unit that holds the compiled network library.
#include "surfaces/http/beast.h"

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
