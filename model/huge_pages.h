#pragma once
// The framework's huge-page helpers under the names the head model, the
// solvers and the frame cache use.
#include "src/huge_pages.h"

namespace kx2 {

using hostweave::advise_huge_pages;
using hostweave::huge_page_allocation_bytes;
using hostweave::kHugePageBytes;
using hostweave::reserve_on_huge_pages;

}  // namespace kx2
