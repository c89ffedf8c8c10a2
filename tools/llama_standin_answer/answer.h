#pragma once
// The answer the language-model stand-ins (llama-completion, llama-server)
// give to a minutes prompt: one compact JSON object with exactly the keys
// the prompt lists after "JSON KEYS: ", filled from the prompt's transcript
// lines ("label: tekst"). Deterministic, so tests can rely on it:
//   metadata          {"vergadering":"Overleg","datum":""}
//   kernsamenvatting  the first transcript line's text
//   besluiten         texts that contain "besluit" or "besloten"
//   actiepunten       texts that begin with "ik " (any case), as
//                     {"wat", "wie_sprekers":[label], "wie_naam":null,
//                     "wanneer":"niet afgesproken"}
//   themas            one theme, "Overleg", holding all texts
//   openstaande_vragen  texts that end with "?"
//   other lists       empty
// A prompt without a key list gets "{}".

#include <string>
#include <string_view>

namespace scribolant::standin {

std::string minutes_answer(std::string_view prompt);

} // namespace scribolant::standin
