/*
 * Gives each clustering decision the fixed text that the diagnostics report writes for it. The
 * texts are string literals, so the returned views stay valid for the whole run of the program.
 */
#include "diarization/diagnostics/clustering_diagnostics.h"

namespace scribolant::diarization {

std::string_view outcome_text(SplitOutcome outcome)
{
    switch (outcome) {
    case SplitOutcome::Accepted:
        return "accepted";
    case SplitOutcome::RejectedSilhouette:
        return "rejected_silhouette";
    case SplitOutcome::RejectedCentroidSeparation:
        return "rejected_centroid_separation";
    case SplitOutcome::RejectedTooSmall:
        return "rejected_too_small";
    case SplitOutcome::AcceptedSilhouetteOverride:
        return "accepted_silhouette_override";
    case SplitOutcome::RejectedMaxSpeakers:
        return "rejected_max_speakers";
    case SplitOutcome::NoSplitNeeded:
        return "no_split_needed";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when a new outcome lacks its text.
    return "no_split_needed";
}

std::string_view reason_text(JunkReason reason)
{
    return reason == JunkReason::LowCoherence ? "low_coherence" : "phantom_misassignment";
}

std::string_view method_text(ReassignMethod method)
{
    switch (method) {
    case ReassignMethod::TemporalSame:
        return "temporal_same";
    case ReassignMethod::TemporalTiebreak:
        return "temporal_tiebreak";
    case ReassignMethod::CentroidFallback:
        return "centroid_fallback";
    }
    return "centroid_fallback";
}

} // namespace scribolant::diarization
