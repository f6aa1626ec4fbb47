#pragma once
// Blocks looked at once by a reader passing over many of them (a statistics sample).
#include <cstdint>

#include "kernel/error.h"
#include "modules/geo/geotiff_read.h"

namespace vuo {

// A block this reader or the shared cache holds, else the block decoded into `scratch`, whose memory is
// reused from call to call and which is never cached: one pass neither pushes 32 MiB of other readers'
// blocks out of the cache nor faults in fresh memory for every block. Valid until the next call with the
// same scratch.
Result<const Block*> look_at_block(BlockReader& reader, std::uint32_t index, Block& scratch);

}  // namespace vuo
