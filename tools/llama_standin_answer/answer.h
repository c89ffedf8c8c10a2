#pragma once
// The answer the language-model stand-ins (llama-completion, llama-server)
// give to a minutes prompt: one compact JSON object with exactly the keys
// the prompt lists after "JSON KEYS: ", filled from the prompt's transcript
// lines ("label: tekst"). Deterministic, so tests can rely on it:
//   metadata          {"vergadering":"Overleg","datum":""}
//   kernsamenvatting  the first transcript line's text
//   besluiten         texts that contain "we besluiten" or "afgesproken"
//   actiepunten       texts that begin with "ik stuur", "ik pak", "ik maak"
//                     or "ik regel" (any case), as {"wat", "wie_sprekers":
//                     [label], "wie_naam":null, "wanneer"}: the date of the
//                     first DATUMREFERENTIES phrase the text holds, else
//                     "niet afgesproken"
//   themas            one theme, "Overleg", holding the first three texts
//   openstaande_vragen  texts that end with "?"
//   other lists       empty
// A reduce prompt (its answers after "CHUNK SAMENVATTINGEN:", one per
// paragraph) gets those answers merged instead: lists joined in order,
// summaries joined by a blank, the first metadata; answers that are no JSON
// object are passed over. A prompt without a key list gets "{}".

#include <string>
#include <string_view>

namespace scribolant::standin {

std::string minutes_answer(std::string_view prompt);

// The answer to the deadline question at the end of `conversation` (its
// numbered action items): per item the DATUMREFERENTIES phrase its text
// holds, else "geen". A conversation without date references gets the
// fixed answers "vrijdag", "geen", "vrijdag", ... for `count` items.
std::string termijn_answer(std::string_view conversation, std::size_t count);

} // namespace scribolant::standin
