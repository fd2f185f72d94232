/* Every public header, together, in a C translation unit: the library's interface is plain C. */
#include "escgp/decode.h"
#include "escgp/export.h"
#include "escgp/formats.h"
#include "escgp/frame_move.h"
#include "escgp/geometry.h"
#include "escgp/image.h"
#include "escgp/image_input.h"
#include "escgp/kvx_describe.h"
#include "escgp/kvx_format.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "escgp/read_report.h"
#include "escgp/text_store.h"
#include "escgp/toolkit.h"

/* Sizes seen from C, compared with C++'s in the test. */
unsigned long EscGpTestCHeaderSize(void) { return (unsigned long)sizeof(MMIMAGEHEADER); }
unsigned long EscGpTestCMmioInfoSize(void) { return (unsigned long)sizeof(MMIOINFO); }
unsigned long EscGpTestCReadReportSize(void) { return (unsigned long)sizeof(EscGpReadReport); }
