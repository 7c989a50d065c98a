#ifndef KESTROVAINE_RELOCATE_SITE_H
#define KESTROVAINE_RELOCATE_SITE_H

/* One relocation on its four bytes, exposed so that each relocation kind can be tested on a
 * hand-encoded instruction; not part of the loader's interface. */

#include <stdint.h>

#include "kestrovaine_loader.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Patches the site of a relocation of `type` at `place` (where it lies at the chosen bases) for
 * the move of its symbol's region and of its own, and gives the addresses the patched word or
 * instruction may refer to, first to last inclusive. KV_E_SITE_INSTRUCTION for an instruction of
 * another kind, KV_E_MOVT_CARRY for a MOVT whose move would carry from the low half. */
kv_status kv_relocate_site(uint8_t site[4], uint32_t type, uint32_t place, uint32_t move_target,
                           uint32_t move_place, uint32_t* first, uint32_t* last);

#ifdef __cplusplus
}
#endif

#endif
