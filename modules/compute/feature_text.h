#pragma once
// Reading one property of a stored feature as text: the kernel's feature matching owns it.
#include "kernel/engine/feature_match.h"
