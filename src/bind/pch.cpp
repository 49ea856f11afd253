#include "bind/pch.hpp"
