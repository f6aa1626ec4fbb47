#pragma once
// The order of request priorities: the kernel's document order owns it.
#include "kernel/engine/doc_order.h"
