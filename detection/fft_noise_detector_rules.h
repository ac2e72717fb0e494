// The tap detector's rules: every limit its readings, onset tracking and
// judging keep, each with the measurements that set it, in the order a
// sound meets them, and the small readings they share (ramps, band sums,
// shape matches). fft_noise_detector.cpp, fft_noise_detector_onset.cpp and
// fft_noise_detector_judging.cpp include it; training keeps its own few
// limits in fft_noise_detector_training.cpp.
//
// The sections below, each under a numbered banner: what its limits decide,
// and the functions that read them (main: fft_noise_detector.cpp, onset:
// fft_noise_detector_onset.cpp, judging: fft_noise_detector_judging.cpp).
//  1. Bands: the bands every level and shape is read in.
//     main: computeBandLayout, computeProfileBands, computeTiltedBands;
//     judging: bandsAboveTheWords; the band sums of 17.
//  2. Onset and rise: which block starts a sound, and whether its loudest
//     block came soon enough for a tap (a late peak that falls at once is a
//     strike). onset: trackOnset; main: detect (kOnsetLiftDb: the blocks
//     whose rise is measured).
//  3. Fall, staying down and ringing: when a sound has fallen, by when it
//     must have, how it must stay down, and a struck body that rings down
//     past the deadline; the score's fall factor. onset: trackOnset;
//     judging: scoreTap (kFallDeadlineMs, kBriskFallMs, kStoppedBriskMs).
//  4. Strikes and the tail: a later strike of the same sound, told by its
//     edge energy's leap, a leap long after the sound began, which starts
//     one of its own, and a confirmed tap's tail, which starts no new
//     sound. onset: trackOnset, strikesAnew; main: detect; judging:
//     judgeSound (kStrikeAttackDb).
//  5. Match, level and sensitivity: the score's match and level factors,
//     a low sound's match floor against a low profile, and the score that
//     presses. judging: scoreTap, lowProfile; main: detect (kDetectedScore),
//     notePeakNeighbours (kLowBandsTopHz); lowBandsOf in 17.
//  6. Shape match: the band-shape match of the loudest block and its
//     neighbours (tilted shapes, joined blocks, what still holds taken out,
//     the bands the words filled left out), and when a voice counts as
//     heard for it. main: computeTiltedBands; judging: strikeSimilarity,
//     strikeSimilarityOf, bandsAboveTheWords, judgeSound (kTiltVoicingMax,
//     also read by combHeard in 17); keptShareMatch in 17.
//  7. Prominence: how far a sound must stand out of what sounded before
//     it, less where it broke the comb of voiced words, where its click
//     leapt, or where it shows a strike's signs (kSignsProminenceFrom, in
//     9). judging: scoreTap, judgeSound.
//  8. Flatness: the score's flatness factor, counted only where a comb is
//     heard. judging: scoreTap.
//  9. Voicing and the voice's refusals: when a sound's voicing refuses it
//     and what excuses it (too brief a sound, a strike's even noise, a body
//     struck in its trained modes, a strike's signs taken together); a low
//     sound off the trained bins; the comb of the voice heard before it
//     going on; a sound with next to none of a strike's signs. judging:
//     judgeSound, judgeWaitingTap, scoreTap (kHeldFromMs, kHeldFullMs);
//     main: addedSpread, trainedSpreadOf, notePeakNeighbours
//     (kHarmonicLowHz, kHarmonicHighHz); combHeard, evenAsNoise,
//     strikeSigns and lowSound in 17.
// 10. Bright bursts: a sound mostly above kHighFromHz is judged
//     kVoiceAfterMs later, and refused if a vowel came in after it.
//     judging: holdForJudging, judgeWaitingTap; highBandsOf in 17.
// 11. Releases whose highs hold: a sound with much of its power in the
//     highs that held them after its loudest block waits until
//     kReleaseAfterToMs after that block, and is refused if as loud a
//     sound follows.
//     judging: highsHeld, holdForJudging, judgeWaitingTap; main: detect
//     (the level after, from kReleaseAfterFromMs).
// 12. Swell: an envelope that swelled to its top as a vowel's does.
//     judging: judgeSound (reading AttackMeter::swell).
// 13. Flat hold: a sound held flat after its loudest block without a
//     strike's leap, as a voice drives it. onset: heldFlatMs (kFlatHoldDb);
//     judging: judgeSound.
// 14. Uneven low sounds: a low sound out of a pause whose added power is
//     far less even than the trained body's. judging: judgeSound.
// 15. A low sound's highs: a low sound without the trained strike's highs
//     and click. judging: judgeSound, highsToTrained.
// 16. Blasts of air: a sound whose power lies below the bands, as a breath's
//     or a handling bump's on the microphone does. main: bandPowers,
//     shapeSimilarity, rememberBlock, updateBackground, computeProfileBands;
//     judging: judgeSound.
// 17. Shared helpers: ramp and the readings built on it (combHeard,
//     evenAsNoise, strikeSigns, lowSound), band sums (bandsWithin,
//     highBandsOf, lowBandsOf, totalOf), spreadOf, shareMatch and
//     keptShareMatch.
//     main: setProfileBands, shapeSimilarity, addedSpread, trainedSpreadOf,
//     notePeakNeighbours; judging: most functions; onset reads none.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "detection/fft_noise_detector.h"
#include "detection/voicing_meter.h"

namespace tavrel::detection::rules {

// Onset scoring. A tap is a short sound: it stands well above the room's
// background within a block or two of its onset, and falls away again within
// a few tens of milliseconds. Speech rises more slowly and holds for a whole
// syllable; steady noise never rises at all. The detector therefore follows
// the background level per band, measures each block's rise above it in the
// bands where the trained taps carry their energy, and confirms a tap only
// once its fall has been heard. Every time below is audio time, counted in
// samples.

// -----------------------------------------------------------------------------
// 1. Bands
// -----------------------------------------------------------------------------

// The edges of the kBands bands (Hz).
inline constexpr float kBandEdgesHz[] = {60.0f,   150.0f,   300.0f,  500.0f,  800.0f,
                                         1200.0f, 1800.0f,  2700.0f, 4000.0f, 6000.0f,
                                         9000.0f, 13500.0f, 20000.0f};

// Band power below kPowerFloor counts as that (room_follower.h, which also
// says how the background follows the room).

// -----------------------------------------------------------------------------
// 2. Onset and rise
// -----------------------------------------------------------------------------

// An onset: a block this far above the background, and this much above the
// block before it.
inline constexpr float kOnsetLiftDb = 9.0f;
inline constexpr float kOnsetJumpDb = 6.0f;

// The loudest block of a tap comes within this time of its onset block's end,
// so at the latest in the block after it (a strike that straddles two
// blocks). A syllable takes two or three blocks to build up, and allowing
// that much let voices through.
inline constexpr std::uint64_t kRiseWindowMs = 10;

// Later than that it may still grow by this much in all (a level never
// holds still) over the loudest block within the window. Measured against
// the loudest block so far instead, a syllable that swells by 2 to 3 dB a
// block for 30 or 40 ms after its onset grew "too little" at every step and
// was judged as a tap; about half the false presses on the held-out speech
// rose that way.
inline constexpr float kLateRiseDb = 3.0f;

// A late peak within kStrikeSpanMs of the onset that has fallen in the very
// next block is a strike, not a swell, and the tap is timed from it: a
// clap's later strike in a loud or bright room leaps in edge energy by
// little more than the clap stands out of the room's own (11 dB in a blue
// room at -45 dBFS under a clap 10 dB softer than trained, 14 dB for the
// same clap at its trained level), too little to be taken for one by its
// edge, and the clap was refused as a slow rise. A syllable that swells
// holds its level after its loudest block; one that stops dead that soon is
// a burst, and the voicing and the stay-down still judge it. On the bench this found
// 6 more taps in noise and 7 more under speech over both sets, the noise
// track that missed most (a clap in a blue room at -10 dB) missed none, and
// no more was pressed on speech alone.

// -----------------------------------------------------------------------------
// 3. Fall, staying down and ringing
// -----------------------------------------------------------------------------

// A tap has fallen once its level over the background has dropped by this
// share of its rise, but at least kMinFallDb and at most kMaxFallDb. A hand
// drum's slap, a rim shot or a clap with some room in it rings for tens of
// milliseconds: asking a loud one for 10 dB refused most of them, while
// 6 dB (a quarter of its power) is still far more than a held vowel drops.
inline constexpr float kFallShare = 0.5f;
inline constexpr float kMinFallDb = 4.0f;
inline constexpr float kMaxFallDb = 6.0f;

// The fall must be heard within this time of the onset; a sound still up
// then is sustained (speech, music) and is not a tap. The ringing taps
// above need up to about 100 ms; a syllable's vowel holds for longer.
inline constexpr std::uint64_t kFallDeadlineMs = 100;

// A sound that falls that late and is still well above the level it rose
// from (more than kSettledDb) has not ended, it has only faded: most often a
// syllable giving way to the next, which scored as well as a tap in every
// other respect. Its score therefore falls off from kBriskFallMs to the
// deadline (a factor, 1 down to 0). A sound that has died away to what was
// there before (a burst that stops dead, a tap in a quiet room) keeps the
// full deadline, unless it stopped after holding (kStoppedBriskMs); taps
// heard alone fell within 70 ms in every measured room, and only taps struck
// into speech, whose words hold the level up, lose by it (about 1 in 100 of
// the soft ones, against half the presses on speech alone).
inline constexpr float kBriskFallMs = 80.0f;
inline constexpr float kSettledDb = 6.0f;

// A struck body rings down smoothly: one that rings long enough to fall late
// falls slowly, and is still well above the room a block after its fall. A
// sound that held its level for most of the deadline and then dropped to
// where it rose from within a block did not ring, it stopped: a clipped
// syllable cut off by the closure of its next consonant. A settled sound
// whose added power is a voice's, uneven over the bins (a spread below
// kStrikeSpreadFrom), therefore keeps its full score only up to
// kStoppedBriskMs and loses it by kStoppedDeadMs; a noise that stops dead
// spreads evenly and keeps the deadline. Taps heard alone never settled at a
// fall of 60 ms or later (djembe slaps, rim shots and claps in a live room
// fall at 60 to 70 ms, still ringing), while the clipped syllables of quick,
// high voices that pressed on speech alone settled at 70 to 100 ms with a
// spread of 0.03 to 0.18; only a tap struck into words that break off just
// after it settles that late (4 of about 2300 hit under speech). On the
// bench this took 7 of 15 and 4 of 19 presses of such voices' speech alone;
// under speech it lost 1 tap at -10 dB over the tuning taps, with our voices
// and with the other ones, none over the held-out taps, and pressed no more.
// A struck body that rings (a tom, a low drum) falls too slowly for the
// deadline when it is struck softly: its strike dies within a few blocks,
// and what it rings on with loses a few tenths of a dB a block. A floor
// tom's softest strikes in a pink or white room were 2.8 to 4.2 dB down
// 30 ms after their loudest block, then fell by 0.2 to 0.3 dB a block, and
// their 6 dB fall came 110 to 150 ms after the onset: in the pink room
// every one of them was missed. What tells that ring from a syllable is its
// shape: from its loudest block on it only goes down. A sound is taken to
// ring down when its loudest block comes within the rise window of an onset
// that jumped as onsets do (not of a strike told by its edge energy alone,
// which a swelling syllable can show), and when from then on no block rises
// more than kRingRiseDb over the lowest level since (the tom's rose by 1.06
// dB at most), every block from kRingOpenMs after the loudest one on is
// kRingOpenDb or more below it, a new lowest level comes at least every
// kRingHoldMs (the tom's came at most 30 ms apart; the one syllable of
// speech alone that the other rules took for a ring held 3 dB down for 70
// ms after its burst), and no block drops a whole fall (kMaxFallDb) below
// the one before (a ring never stops dead; a held sound cut off does). Such
// a sound may fall until kRingDeadlineMs, and its score does not fall off
// with a late fall (kBriskFallMs). Of the 154 sounds of speech alone on the
// tuning set that reached the deadline without falling (and had not risen
// slowly), none read as ringing down, and of the 155 that fell at 90 or 100
// ms, 3 (at 90 ms). On the bench this found 26 and 20 more of 171 tuning
// taps of ringing drums in noise at 0 and -10 dB, 12 and 4 under speech, 2
// and 2 of 258 held-out ones in noise (1 and 0 under speech), 4 more under
// speech at -10 dB in a small reverberant room, and pressed no more on
// speech alone with any of the voices measured. It lost 1 of 785 held-out
// taps under speech at -10 dB: a hand drum struck just after a voiced
// syllable that read as ringing down and fell at 110 ms (refused for its
// match), whose confirmation left the tap measured from the words' level.
inline constexpr std::uint64_t kRingOpenMs = 30;
inline constexpr float kRingOpenDb = 2.5f;
inline constexpr float kRingRiseDb = 1.5f;
inline constexpr std::uint64_t kRingHoldMs = 40;
inline constexpr std::uint64_t kRingDeadlineMs = 150;
inline constexpr float kStoppedBriskMs = 75.0f;
inline constexpr float kStoppedDeadMs = 85.0f;

// Blocks a tap must stay down after its fall: a consonant's burst falls as
// fast as a tap, but its vowel follows at once. A sound that rises again
// within kStrikeSpanMs of its onset is given one block more: a clap's third
// strike rises again after the second fell, by less than an onset's jump
// and often with too little a leap of edge energy over the ringing before
// it to be taken for a strike, and it falls again in the very next block,
// while a vowel holds. On the bench this found 8 more claps in noise and 9
// more under speech on the tuning set, 1 more under speech on the held-out
// one, and pressed no more on speech alone.
inline constexpr std::uint64_t kStayDownBlocks = 1;

// Staying down: not back above this share of the fall.
inline constexpr float kStayDownShare = 0.5f;

// -----------------------------------------------------------------------------
// 4. Strikes and the tail
// -----------------------------------------------------------------------------

// A hand clap is two to four strikes a few milliseconds apart, and a hand on
// a box can bounce: a later strike often rises less than a block's onset jump
// over the ringing of the first, and was taken for a sound that "rose again"
// (a consonant giving way to its vowel) or that rose too slowly. What tells
// a strike from a vowel is how it starts: a strike's edge energy (the
// sample-to-sample differences, which a vowel's low harmonics hardly have)
// leaps within a millisecond, a vowel's builds up over its first pitch
// periods. A rise of the block's level whose edge energy leaps by
// kStrikeAttackDb over what it was 5 to 10 ms before (AttackMeter::measure),
// within kStrikeSpanMs of the sound's first onset, is therefore taken as a
// new strike of the same sound (timed from it, as a louder strike is). A
// voice's syllables leap by less than that almost always (12 dB let a few
// through), and a leap long after the onset is a new sound, judged on its
// own.
// Such a leap long after the sound began, more than kStrikeSpanMs after its
// onset or its last strike, while its level rises (a tap struck into a
// syllable that holds or swells), ends the sound followed and starts one of
// its own, measured against the block before it, the words' level; so does
// such a leap out of words no sound is followed in, though it rose by less
// than an onset's jump over them. Into words 10 dB softer than trained, a
// tap lifts the block by 3 to 6 dB over the syllable it falls in; followed
// as part of that syllable it was refused as a slow rise or a sound that
// did not fall, and its shape was read together with the syllable's. On the
// bench this found 5 and 6 more taps under speech at -10 dB over the tuning
// and held-out taps, 0 and 7 with other voices, lost none at 0 dB or in
// noise, and pressed nothing more on speech alone. Timed from the sound's
// first onset instead of its last strike, it split a clap's later strikes
// from its first and lost 4 and 7 claps and rims at 0 dB; taken from a leap
// of 11 dB it found 2 more on one set and 1 fewer on another, and pressed
// one more word.
inline constexpr float kStrikeAttackDb = 14.0f;
inline constexpr std::uint64_t kStrikeSpanMs = 60;

// After a confirmed tap its tail is not taken for a new onset unless the
// sound comes back within kTailStrikeDb of the tap's peak.
inline constexpr std::uint64_t kTailMs = 150;
inline constexpr float kTailStrikeDb = 6.0f;

// -----------------------------------------------------------------------------
// 5. Match, level and sensitivity
// -----------------------------------------------------------------------------

// Score of a confirmed tap. The match is the Bhattacharyya coefficient of
// its band shape against the trained one (1 for the same shape); the level
// is its loudest block against the trained taps' level. The sensitivity
// moves the lowest level that counts: from kQuietestDbAtZero below the
// trained level at sensitivity 0 down to kQuietestDbAtOne below at 1.
inline constexpr float kMatchFloor = 0.82f;
inline constexpr float kMatchFull = 0.97f;
inline constexpr float kQuietestDbAtZero = 6.0f;
inline constexpr float kQuietestDbAtOne = 26.0f;

// The level factor rises from 0 at the lowest level that counts to 1 this
// far above it.
inline constexpr float kLevelRampDb = 8.0f;

// A low, dull tap (a box, a hand drum, a drum's body under a rim shot) puts
// most of its power below kLowBandsTopHz: 0.86 to 0.99 of the trained shape
// of such kinds lay there, 0.61 at most of the claps', side sticks' and
// rims', next to none of a clave's, a snap's or a stick's. Those are the
// bands of a voice's low harmonics and first formant, and two shapes that
// both put most of their power in the same few bands read a high band
// match whatever they do within them: the low syllables of other voices
// that pressed against such profiles, on speech alone or between the taps,
// matched 0.91 to 0.96. A body reproduces its own shape strike after
// strike (low taps heard alone matched 0.954 or more, struck into words
// 0.93 or more but for a few in a hundred); a voice only comes near it.
// Against a profile with kLowProfileShare or more of its shape below
// kLowBandsTopHz, a sound that added less than kBinMatchBrightShare of its
// power in the high bands therefore scores its match from kLowMatchFloor
// up, not from kMatchFloor. On the bench this halved the false presses
// under the held-out taps with other voices (6 to 3); with still other
// voices it took 3 of 8 presses of speech alone and 6 of 14 false presses
// under the held-out taps, 6 of 32 under the tuning ones. It lost 1 tap
// under speech at -10 dB over each of our sets and over the held-out taps
// with other voices (3 of about 2800), none at 0 dB or in noise, and
// pressed nothing more. From 0.85 it took 2 of those 8; from 0.87 also the
// one press of our own speech alone over the held-out taps, but it lost 6
// taps under speech, one at 0 dB. Gated at half the profile's shape, among
// claps and rims, it lost side sticks struck into words.
inline constexpr float kLowMatchFloor = 0.86f;
inline constexpr float kLowBandsTopHz = 1200.0f;
inline constexpr float kLowProfileShare = 0.75f;

// The detector's own decision: a confirmed tap scoring at least this.
inline constexpr float kDetectedScore = 0.6f;

// -----------------------------------------------------------------------------
// 6. Shape match
// -----------------------------------------------------------------------------

// The trained shape is the mean of the training taps, but a tap struck
// harder is brighter and a softer one duller: its spectrum tilts about the
// trained one (a side stick or a rim spans several dB per octave over its
// velocities), and an averaged shape then matches the hardest and softest
// hits poorly. Where no voice is heard, the match is therefore taken against
// the trained shape tilted by up to kMaxTiltDbPerOctave either way (pivot
// kTiltPivotHz), the best of kTiltSteps. Where a voice is heard, before the
// sound or in it, the trained shape alone counts: a voice's bursts differ
// from a tap's shape by little more than such a tilt, and allowing it there
// doubled the words pressed. A voice is taken to be heard when the voicing
// (below) reaches kTiltVoicingMax in either window: taps in a quiet room
// measure 0.2 to 0.45 (three in four below 0.36), words mostly above; from
// 0.4 on, some unvoiced stretches of speech matched the tilted shape.
//
// Voicing heard only before the onset does not count as a voice heard for a
// sound that is plainly not the voice's: one that brings no voicing of its own, stands
// out of the words at all (kProminenceFloorDb) and falls within kHeldFullMs,
// as a tap does and a held syllable does not. A side stick or a rim struck
// into words is such a sound, and its shape depends on where its click falls
// in the blocks as much as in a quiet room: with the trained shape alone, its
// taps struck into speech at their trained level matched 0.85 to 0.91 and
// about a third were missed. The voicing read when the sound is confirmed
// reaches back into the words before it, so a tap dilutes their comb (0.1 to
// 0.37 measured over taps struck into words voiced 0.6 to 0.8). Without the
// fall bound two held syllables of speech alone (falls of 70 and 80 ms) were
// pressed; at 8 dB out of the words rather than 16, 11 more taps under
// speech were found over both sets and no more speech was pressed.
inline constexpr float kMaxTiltDbPerOctave = 1.0f;
inline constexpr float kTiltPivotHz = 1000.0f;
inline constexpr float kTiltVoicingMax = 0.35f;

// The shape is also taken over the loudest block joined with the sound's
// block before or after it, the best of the three. Which part of a strike a
// block holds depends on where the block's edge falls: a side stick's or a
// rim's bright click and its duller ring land together in one block or in
// two, and a clap's strikes likewise. Training saw each tap at one such
// position; a tap heard with its click at the end of one block and its ring
// in the next matched neither block alone as well as the two together (one
// velocity sample of a side stick in a quiet room matched 0.89 to 0.99 by
// where it fell). The join is only ever a tap's own blocks, onset to fall.
//
// Where a voice is heard the join is matched against the trained shape
// alone, like the loudest block, and a neighbour joins only when what it
// added differs in shape from what the loudest block added (the coefficient
// of the two blocks' shares below kJoinSameShapeMax). The two halves of a
// split strike differ, a click and a ring; two blocks of one syllable, its
// rise and its loudest block, are the same voice's comb (0.98 and more), and
// joining them only averages the voice's own shape, which carried a word
// over the threshold on the bench. Under speech at 0 and -10 dB the join
// finds 4 and 2 more taps on the tuning set and 34 and 23 on the held-out
// one, and presses no more on speech alone; joined whatever the shape, it
// found one more tap on each set and pressed one more word. The figures
// held for a limit from 0.95 to 0.98.
inline constexpr float kJoinSameShapeMax = 0.97f;

// A vowel that begins in the very block a tap is struck in adds its own
// rise to what that block added, in the bands where the trained shape has
// little share (a stick's or a snap's click struck as a syllable starts:
// a quarter to two thirds of what its block added lay in the vowel's low
// and middle bands, where the words before held next to nothing), and the
// tap matched 0.75 to 0.9. The vowel holds after the tap has fallen, so
// where a voice is heard what a brief sound's blocks added is also matched
// with what still sounds in the block that confirms it taken out, only
// where it lies beyond the trained shape's own share of the strike
// (withoutWhatHolds). A sound that holds as long as a syllable has no
// part that fell to tell from the rest, and the reading counts fully only
// for falls within kHeldFromMs, not at all from kHeldFullMs (taken for a
// sound of 70 ms, it pressed a word). Nor is a sound explained so whose
// strike carries less than about half of what its loudest block added: a
// syllable whose vowel starts loud, its own small transient in the tap's
// bands, was pressed at 13 and 52 per cent; trusted from
// kStrikeCarriesFrom, fully at kStrikeCarriesFull, under speech at 0 and
// -10 dB this found 5 and 27 more taps on the tuning set, 4 and 12 on the
// held-out one, and pressed no more words (from 0.4 to 0.55: 31 and 14
// more under speech at -10 dB, but the 52 per cent syllable was left
// barely under the threshold; with no such bound, 36 and 16 more, and two
// more words were pressed on the held-out set).
// The share is only a stand-in for what tells the strike from the vowel's
// own start: a syllable's transients build up over its first pitch periods,
// a struck body's click makes the edge energy leap within a millisecond
// (kStrikeAttackDb). A sound whose onset, or a later strike, leapt so is a
// strike whatever share of its block it carries: a clave, a stick or a snap
// struck 10 dB softer than trained as a vowel began carried 0.27 to 0.44 of
// their block and matched 0.97 to 0.996 without what held, 0.54 to 0.74 with
// it. Under speech at -10 dB this found 10 more taps on the tuning set, 3 on
// the held-out one (3 and 1 under the other voices) and pressed nothing more.
inline constexpr float kStrikeCarriesFrom = 0.45f;
inline constexpr float kStrikeCarriesFull = 0.6f;

// A bright body (a clave, a snap, a stick, a wood block; a clap, a side
// stick or a rim) puts next to nothing in the bands of a voice's first
// formant. Struck into words, its loudest block also holds what the voice
// did there meanwhile, its first formant moving on as the syllable changed,
// mostly in 300 to 800 Hz, where the words before the onset already stood
// 12 to 24 dB over the room: soft bright taps struck 10 dB softer than
// trained into speech and missed matched 0.83 to 0.86 (those hit, 0.98 to
// 0.99). Against a profile that is not a low one (kLowProfileShare), the
// band-shape match therefore leaves out the bands up to kLowBandsTopHz in
// which the trained shape has less than kWordBandShareMax and the words
// before the onset stood over the room from kWordBandOverRoomFromDb, fully
// from kWordBandOverRoomFullDb, and reads both shapes over the bands left.
// The room's own noise in the narrow lowest bands swings by up to 9 dB from
// block to block: left out from 4 dB, a held ring with no words before it
// was pressed. The bands are left out only
// - so far that kWordBandsKeptMin of what the block added is still read: a
//   sound that put most of its power where the voice is, is the voice's;
// - as far as what the block added above the first formant (kLowBandsTopHz
//   to kHarmonicHighHz) spreads as evenly as a struck body's noise
//   (addedSpread, kUpperSpreadFrom to kUpperSpreadFull): a voice's second
//   formant is a comb of its harmonics, and syllables of other voices whose
//   second formant matched a snap's or a clave's shape (0.91 to 0.995) once
//   their first was left out read 0.07 to 0.15 there, 0.23 and 0.28 for
//   two, the taps it found mostly 0.2 to 0.8;
// - for a sound that fell within kHeldFromMs, not at all from kHeldFullMs: a
//   held sound has no part that fell to tell from the words, and syllables
//   held 40 to 70 ms were pressed against the profiles of claps.
// Taken for a low profile too, it pressed vowel onsets against the cajon's:
// a low body's own shape lies in those bands.
// On the bench under speech at -10 dB this found 12 more taps on the tuning
// set and 9 on the held-out one, with other voices 6 and 14, 13 and 20 (0
// to 4 more at 0 dB), lost none and pressed nothing more, alone or under
// taps. Without the bounds on the spread and the hold it found 16 and 10,
// 16 and 22, 21 and 26, but with one of the other voices pressed 5 more
// syllables alone and about 6 more under taps.
inline constexpr float kWordBandShareMax = 0.05f;
inline constexpr float kWordBandsKeptMin = 0.5f;
inline constexpr float kWordBandOverRoomFromDb = 6.0f;
inline constexpr float kWordBandOverRoomFullDb = 10.0f;
inline constexpr float kUpperSpreadFrom = 0.15f;
inline constexpr float kUpperSpreadFull = 0.25f;

// -----------------------------------------------------------------------------
// 7. Prominence
// -----------------------------------------------------------------------------

// How far a tap must stand out of the level just before it (the room, or the
// words it interrupts).
inline constexpr float kProminenceFloorDb = 8.0f;
inline constexpr float kProminenceFullDb = 16.0f;

// The ramp guards against a voice's own swing, and that swing keeps the
// voice's comb of harmonics. A tap struck into voiced words buries the comb
// under its noise instead: the window read at its fall no longer sounds
// voiced (mostly 0.1 to 0.4 on the bench, the words before 0.55 to 0.9), and
// taps struck 10 dB softer than trained into words were refused standing 8.5
// to 12.5 dB out of them. Where the words before the onset were voiced
// (kTiltVoicingMax to kVoicedFrom) and the sound's window is not, the ramp
// runs from kDilutedProminenceFloorDb to kDilutedProminenceFullDb, for a
// sound brief enough that the window still holds the words before it (fully
// for falls within kHeldFromMs, not at all from kHeldFullMs): a held sound's
// window is its own, and a weakly voiced syllable of 70 ms (0.37, 0.52
// before) was pressed without that bound. Under speech at 0 and -10 dB this
// found 0 and 9 more taps on the tuning set, 8 and 16 on the held-out one (2
// and 6, 4 and 17 under the other voices), and pressed nothing more, alone or
// under taps.
inline constexpr float kDilutedProminenceFloorDb = 6.0f;
inline constexpr float kDilutedProminenceFullDb = 10.0f;

// A struck body's click leaps in edge energy as no voice's onset does
// (kStrikeAttackDb), and that leap tells a strike where its rise out of the
// words cannot: into a vowel 10 dB louder than it, a side stick or a rim
// click stood only 9 to 12 dB out with a leap of 14 to 20 dB. For a sound
// whose onset or later strike leapt from kLeapProminenceFromDb, fully from
// kLeapProminenceFullDb, the ramp runs from kLeapProminenceFloorDb to
// kLeapProminenceFullRiseDb; the syllables that rose that little over the
// words before them leapt 3 to 14 dB, half of them less than 6. Under speech
// at -10 dB this found 1 more tap on the tuning set and 11 on the held-out
// one (1 to 12 under the other voices), 3 more held-out taps in noise at
// -10 dB, and pressed nothing more, alone or under taps; the syllables
// alone that scored from 0.4 up went from 220 to 224 over all voices.
inline constexpr float kLeapProminenceFromDb = kStrikeAttackDb;
inline constexpr float kLeapProminenceFullDb = 18.0f;
inline constexpr float kLeapProminenceFloorDb = 6.0f;
inline constexpr float kLeapProminenceFullRiseDb = 12.0f;

// -----------------------------------------------------------------------------
// 8. Flatness
// -----------------------------------------------------------------------------

// A tap's flatness against the least flat trained tap: flatness swings with
// how hard a tap is struck (and with the room's noise under a soft one), so
// the ramp only refuses what is far less flat than any trained tap. A box or
// a low drum hit harder than in training is two to five times less flat than
// its least flat trained hit (its boom outweighs its slap), and refusing from
// a third on lost such hits in quiet rooms; a voice's harmonic sound is told
// by the voicing below, so only a sound several times more tonal than every
// trained tap is refused here.
//
// Flatness is low for two kinds of sound: a comb of harmonics, whose power
// lies on a few bins every pitch period apart, and a boom, a smooth spectrum
// whose power lies in the few bins of its lowest band. Only the first is a
// voice, and the voicing measure reads exactly that comb; a box or a low drum
// struck hard has no comb at all (its voicing read 0.001 to 0.02 alone in a
// brown or pink room, where the room's own noise reads 0.1 to 0.2, and at most
// 0.33 struck into words), and its flatness of 0.04 to 0.07, a tenth to a
// fifth of the least flat trained hit's, refused it. The flatness therefore
// only counts as far as a comb is heard in the sound: not at all below the
// voicing from which a voice is taken to be heard (kTiltVoicingMax), fully
// from where voicing starts to refuse (kVoicedFrom). On the bench nothing the
// flatness refused on speech, alone or under taps, on either set, scored as a
// tap in every other respect; what it refused were such low thumps.
// A profile trained before taps were told from the room averaged the
// room's noise in, and its flatness, above this, is a noise's: it says
// nothing about the taps and is not used.
inline constexpr float kFlatnessTrustMax = 0.6f;
inline constexpr float kFlatnessFloorShare = 0.15f;
inline constexpr float kFlatnessFullShare = 0.35f;

// -----------------------------------------------------------------------------
// 9. Voicing and the voice's refusals
// -----------------------------------------------------------------------------

// The voice's range, where the voicing is read (voicing_meter.h) and where
// what a sound added is weighed for its spread (addedSpread).
inline constexpr float kHarmonicLowHz = VoicingMeter::kHarmonicLowHz;
inline constexpr float kHarmonicHighHz = VoicingMeter::kHarmonicHighHz;

// Voicing (the comb's best normalised autocorrelation, 0 to 1) from which a
// sound is taken for a voice, fully at kVoicedFull; taps measure 0.2 to 0.55
// (a rim shot's ring is the highest), voiced syllables 0.6 to 0.9.
inline constexpr float kVoicedFrom = 0.5f;
inline constexpr float kVoicedFull = 0.6f;

// How much more voiced than before the onset the sound must be to count as
// the voice's own, fully.
inline constexpr float kVoiceAddedFull = 0.1f;

// A high voice's few lone harmonics (VoicingMeter::loneHarmonics: the share
// of its spectrum's peaks that lies on one harmonic series) count as its
// voicing where a sound is refused for it, against the same reading of what
// was heard before its onset, and nowhere else: the tilt, the flatness, the
// prominence and the swell read the comb alone. Short syllables of such a
// voice set in from a pause can match a low drum's bands and bins (0.93 to
// 0.99 and 0.76 to 0.88), rise, peak and fall as a tap (30 to 80 ms), and
// read a comb of 0.16 to 0.52; every one of those that pressed against a
// cajon's slap but one had its peaks on one series. Read as voicing
// everywhere, it took the tilted match from toms and bongos struck 10 dB
// softer than trained, and 10 of their 171 taps in noise were missed; read
// in place of the comb's voicing, the words' lone harmonics before an onset
// hid the comb a sound brought, and a syllable was pressed. On the bench,
// with that voice, this took 29 of 42 presses of speech alone over the
// tuning taps (12 of 13 over the held-out ones) and three quarters of its
// false presses under the taps; with four other high voices 3 of 3 and 1
// of 5, with other voices 3 of 7 (none of 2 with lower ones). It lost no
// tap in noise. Under speech at -10 dB it lost 12 of 377 taps hit under
// that voice (taps struck as its syllables begin, whose window is the
// syllable's) and found 3 more at 0 dB; under the other high voices it lost
// 12 of 439 and 9 of 478 at -10 dB, under other voices at most 1 on a set.

// That excuse for voicing heard before the onset holds for a tap struck
// while someone talks: it falls within 20 to 30 ms, and the window read when
// it is confirmed still reaches back into the words before it. A syllable
// that follows another (a consonant's closure, then its vowel) holds its
// level for 40 to 100 ms, and from a fall about 33 ms after the onset on the
// window (about 43 ms, ending a block after the fall) lies wholly within
// the sound: if that sound also stands well out of what was before (the
// prominence ramp, kProminenceFloorDb to kProminenceFullDb), the voicing
// read is its own and counts as added, whatever was heard before. Most
// false presses on speech, alone or under taps, were such held syllables
// inside the words (falls of 40 to 100 ms, voicing 0.5 to 0.76 with as much
// before); taps that ring as long (a rim shot, a hand drum) measure up to
// 0.54 alone, and about 2 in 100 of those struck 10 dB softer than trained
// into speech are lost.
inline constexpr float kHeldFromMs = 30.0f;
inline constexpr float kHeldFullMs = 50.0f;

// A sound that has fallen within kBriefFallMs of its onset is over before a
// vowel could be its own: a syllable's vowel holds for 40 ms and more (no
// sound of the speech-alone tracks that scored as a tap but for its voicing
// fell sooner than 30 ms), while half of the taps heard alone (claps, snaps,
// sticks, blocks) fell within 20 ms. Struck as a syllable begins or into the words, such a
// tap shares the voicing window (which ends a block after the fall and so
// lies mostly after the tap) with the voice, and read 0.55 to 0.8 with less
// before its onset: most of the taps refused for voicing that scored as taps
// in every other respect were such, at 0 dB as much as at -10 dB. Voicing
// therefore counts against a sound only as it falls later than that, fully
// from kHeldFromMs on. A bright burst that opens a syllable is still refused
// for the voicing heard 30 ms after it (kVoiceAfterMs below), and a burst
// whose vowel rises over it has not fallen at all. A later strike that only
// the level showed (a late peak, a rise again after the fall) does not
// restart that time, one that the edge energy showed does: a syllable that
// swells to a late peak and stops there is taken for such a strike
// (kLateRiseDb), and timed from that peak it was brief, and pressed.
inline constexpr float kBriefFallMs = 20.0f;

// A vowel that starts right after a tap, or words going on under it, hold
// the level up: the tap falls 30 to 80 ms after its onset, and the voicing
// read then is the voice's. Taps struck into speech 10 dB softer than
// trained were refused so, though they matched 0.92 to 0.99 and stood 13 to
// 50 dB out of the words. What the loudest block added tells such a strike
// from a syllable's own onset: a clap's, a stick's or a block's noise
// spreads evenly over the voice's range (addedSpread 0.3 to 0.65; an even
// noise reads about 0.56), a syllable's onset puts its power in its low
// harmonics and formants (every sound of the speech-alone tracks that
// scored as a tap but for its voicing read 0.05 to 0.3, but one that was
// pressed anyway). The voicing therefore counts less against a sound that
// added so even a noise, not at all from kStrikeSpreadFull; the ramp starts
// a margin above the most even of those syllables, for voices more even
// than the bench's (started right at 0.3, it found 4 more taps over both
// sets). On the bench this found 4 and 8 more taps under speech at 0 and
// -10 dB on the tuning set, 9 and 12 on the held-out one, and pressed
// nothing more. A drum or a box puts its power in its low modes, as
// unevenly as a voice: this does not reach it.
inline constexpr float kStrikeSpreadFrom = 0.35f;
inline constexpr float kStrikeSpreadFull = 0.45f;

// Within its bands a struck body reproduces its own spectrum: a box, a drum,
// a block or a rim rings in the same modes at every strike, so what its
// loudest block added lies on the trained spectrum's bins (the cosine of
// their magnitudes read 0.8 or more on 95 in 100 low taps hit, in noise and
// under speech). A low syllable that starts abruptly can match a low tap's
// band shape (0.93 to 0.97), but its power lies on a few harmonics under its
// formants, bins where the trained taps have no peaks: the short syllables
// of other voices that pressed against the cajon and the clave read 0.44 to
// 0.68. The score falls with that cosine from kBinMatchFull to
// kBinMatchFloor. The magnitudes are taken as they are: compressed or
// smoothed, the voice's few peaks spread over the bins between them and its
// cosine rose nearer the taps'. A sound that added kBinMatchBrightShare or
// more of its power in the high bands is not judged so: a click, a snap or a
// clap is a noise up there, as uneven per bin as a voice. Claps under words
// come nearest even so (down to 0.66). On the bench this took 3 of the 9
// presses of other voices' speech alone and lost no tap at 0 dB (3 of about
// 5000 under speech at -10 and -20 dB).
inline constexpr float kBinMatchFloor = 0.45f;
inline constexpr float kBinMatchFull = 0.7f;
inline constexpr float kBinMatchBrightShare = 0.15f;

// A strike gives a body all its energy in one blow, and the body answers in
// its own modes: its envelope is at its top within a few milliseconds
// (AttackMeter::kSwellTopShare) and what its loudest block added lies on the
// trained spectrum's bins. A vowel that sets in over the ring (a syllable
// begun with the tap, or words going on) holds the level up, and the voicing
// read at the late fall is the vowel's: cajon slaps, rim shots and wood
// blocks struck 10 dB softer than trained into speech were refused so with a
// band match of 0.95 to 0.999, a bin match of 0.9 to 0.97 and their top
// within 7 ms. They put their power on a few low modes, as unevenly as a
// voice, where kStrikeSpreadFrom does not reach them. A syllable's onset
// swells over its first pitch periods and puts its power on its harmonics: of
// the bench's speech that would have pressed but for its voicing, what came
// nearest the trained bins (0.87 to 0.92) took 8 ms or more to its top, or
// held as long as a syllable without a strike's leap (a low voice's first
// pitch pulse is at its top at once, but a voice goes on driving its vowel:
// see kSwellFromMs). The voicing therefore counts less against a sound that
// did both, as far as its bin match reaches kStruckModesFrom to
// kStruckModesFull and its top came within kStruckTopFullMs, not at all from
// kStruckTopFromMs, and not for a sound so held.
//
// The strike's ring lies between the vowel's harmonics, so the window read at
// the fall hears the vowel's comb through it, weaker than a vowel's own: the
// taps this finds read 0.54 to 0.75 there. Some voices open a syllable with
// an abrupt voiced burst that lies on a cajon's bins (0.9 to 0.91, at its top
// at once, leaping as a strike does), and its vowel is a clean comb (0.79 to
// 0.89): the excuse holds fully up to kStruckCombFull, not at all from
// kStruckCombNone (without this bound two such syllables were pressed). On
// the bench this found 2 and 6 more taps under speech at 0 and -10 dB on the
// tuning set, 1 and 10 on the held-out one (1 and 2, 4 and 3 under other
// voices), and 3 more taps in noise on the held-out set; it lost none and
// pressed nothing more, alone or under taps.
inline constexpr float kStruckModesFrom = 0.87f;
inline constexpr float kStruckModesFull = 0.92f;
inline constexpr float kStruckTopFullMs = 6.0f;
inline constexpr float kStruckTopFromMs = 10.0f;
inline constexpr float kStruckCombFull = 0.75f;
inline constexpr float kStruckCombNone = 0.8f;

// Each excuse above reads one sign of a strike and stops short of a tap that
// shows several of them, each too weakly to excuse it alone. Of the taps
// struck into speech that only their voicing refused, over the bench's own
// voices and five other sets of voices, the loudest block added a median
// 0.076 of its power in the highs (the voices' sounds so refused: 0.017), it
// spread 0.2 (0.12), lay on the trained bins 0.84 (0.82), matched the band
// shape 0.967 (0.952), read a comb of 0.63 (0.70), held flat 20 ms (30) and
// fell after 50 ms (60): every reading overlaps, their sum does not as much.
// The sum below weighs each reading, put on a ramp from where it is a
// voice's to where it is a strike's, by how far it tells them apart; the
// weights came from a fit on the tuning taps against every voice's sounds
// so refused and are rounded, and the excuse starts above the most
// strike-like of those sounds (0.53 on the tuning taps). The voicing then
// counts less against a sound as its share of a strike's signs goes from
// kStrikeSignsFrom to kStrikeSignsFull. On the bench, under its own voices,
// this found 3 and 2 more taps at 0 and -10 dB on the tuning set, 4 and 10
// on the held-out one, and 2 more held-out taps in noise at -10 dB; under
// five other sets of voices 28 and 49 more at 0 and -10 dB. It pressed no
// sound of speech more, alone or under taps, with any of the voices.
struct StrikeSign {
    float voiceAt;   // where the reading is a voice's: the sign reads 0
    float strikeAt;  // where it is a strike's: the sign reads 1
    float weight;
};
inline constexpr StrikeSign kSignHighs{0.0f, 0.2f, 2.5f};         // high share
inline constexpr StrikeSign kSignEvenNoise{0.05f, 0.35f, 3.5f};   // added spread
inline constexpr StrikeSign kSignTrainedBins{0.7f, 0.95f, 3.5f};  // bin match
inline constexpr StrikeSign kSignBandShape{0.92f, 0.99f, 1.5f};   // band-shape match
inline constexpr StrikeSign kSignWeakComb{0.9f, 0.4f, 2.0f};      // voicing
inline constexpr StrikeSign kSignNotHeldMs{50.0f, 10.0f, 2.0f};   // held flat
inline constexpr StrikeSign kSignBriefMs{80.0f, 30.0f, 1.5f};     // fall
inline constexpr float kStrikeSignsFrom = 0.58f;
inline constexpr float kStrikeSignsFull = 0.66f;

// The same signs tell a tap that hardly stands out of the words it was struck
// into from the words' own swing. Of the sounds under speech that only their
// prominence kept from a press, 322 taps and 156 of the speech over all the
// bench's voices, the taps' strike signs read a median 0.59, a quarter of
// them 0.66 or more, the speech's a median 0.49, none more than 0.68. A
// sound whose strike signs reach kSignsProminenceFrom (fully
// kSignsProminenceFull) therefore counts as standing out from
// kSignsProminenceFloorDb (fully kSignsProminenceFullDb), as one whose click
// leapt does. On the bench this found 1 and 7 more taps under its own voices
// at -10 dB, tuning and held-out, and 3 and 18 under the other voices, lost
// none and pressed nothing more.
inline constexpr float kSignsProminenceFrom = 0.65f;
inline constexpr float kSignsProminenceFull = 0.75f;
inline constexpr float kSignsProminenceFloorDb = 6.0f;
inline constexpr float kSignsProminenceFullDb = 12.0f;

// The same signs tell a voice's sound that no refusal of its own takes. A
// low voice can put nearly all its power on one harmonic that lies among a
// struck body's modes: its band shape matches the body's, its comb reads too
// weak for a voice's, and it starts abruptly. Such sounds, pressed alone
// against rims, sticks and slaps (other voices' speech, people's recorded
// words and letters), brought next to no highs (0.002 to 0.03), added
// uneven power (spread 0.05 to 0.13) off the trained bins (0.58 to 0.85),
// and held flat for 20 to 60 ms: strike signs 0.25 to 0.39. A sound is
// therefore refused as far as its strike signs lie below kStrikeSignsFew,
// fully at kStrikeSignsNone. On the bench this took, of the speech-alone
// presses of the tuning and held-out taps, 5 of 15 and none of 6 of one
// synthesizer's voices, none of 17 and 2 of 3 of another's, 2 of 25 and 3
// of 8 of people's recorded words, and 2 of 9 and none of 6 of their
// letters; nothing moved under the bench's own voices but one tap lost under
// them at 0 dB (struck into a word, strike signs 0.37), and 3 of the 9000
// taps under the other voices.
inline constexpr float kStrikeSignsNone = 0.34f;
inline constexpr float kStrikeSignsFew = 0.40f;

// A vowel that follows its consonant within tens of milliseconds keeps the
// pitch of the words around it: its comb of harmonics lies on the bins of
// the comb heard just before its onset, even where the vowel's comb reads
// weak (voicing 0.5 and less, where refusal for voicing has barely begun).
// A tap has no comb of its own; one struck into words leaves the voice's
// comb in the window while it is short, but a tap that rings as long as a
// held syllable rings in its own modes, not on a speaker's harmonics. A held
// sound (kHeldFromMs to kHeldFullMs) whose comb correlates with the one
// before by kSameCombFrom or more is therefore taken for the voice, fully
// at kSameCombFull. On the bench no hit tap held that long shared the comb by
// 0.7 or more; from 0.6 on two or three taps struck into words were lost.
// It counts only as far as a voice was heard before the onset (the voicing
// there from kTiltVoicingMax to kVoicedFrom): without one there is no voice
// to go on, and a held tap's comb can match what came before for other
// reasons. A drum or a block rings in modes of its own, and one struck just
// after a ghost note of its own shares the ghost's comb; a hard cajon thump
// on the bench shared 0.85 with the brown room before it, whose voicing read
// 0.12. The gate found 3 more taps on the tuning set (2 hard thumps in
// noise, 1 under speech), left the held-out set as it was, and pressed
// nothing more.
// A sound that began with a strike into another one followed until then
// (strikesAnew, kStrikeAttackDb) is not refused so: it is measured from the
// sound it struck into, so the comb heard before its onset is that sound's
// own, and it goes on under the tap unchanged while the tap's ring holds the
// level up for 30 to 50 ms. Struck 85 ms into a synthetic syllable, 5 to 7
// of 15 such taps were refused as the voice going on. Excused for every
// sound whose edge leapt so, a breathy vowel set in abruptly inside words at
// its own pitch was taken for a tap, though on the bench it found 5 and 4
// more taps at 0 dB with other voices; so narrowed, it leaves the bench as
// it was (1 more tap on two sets).
inline constexpr float kSameCombFrom = 0.7f;
inline constexpr float kSameCombFull = 0.8f;

// -----------------------------------------------------------------------------
// 10. Bright bursts
// -----------------------------------------------------------------------------

// A consonant's burst (the release of a t, k or ch) is as short as a tap and
// can match a bright tap's band shape (a stick's click, a snap), but it opens
// a syllable: its vowel starts a few tens of milliseconds later. A tap whose
// added sound lies for the most part above kHighFromHz, as such a burst's
// does, is therefore judged only once kVoiceAfterMs more audio has been
// heard, over a window that then reaches into what follows, and refused when
// voicing came in that was not there before its onset. A broadband tap (a
// clap, a box, a drum) is judged at once, as a burst's spectrum never is
// broad; a tap struck while someone talks has the voice before it as well as
// after, and is kept. 20 to 50 ms all refused the same bursts; 30 ms lost
// the fewest bright taps struck into speech, and longer only makes their
// press later.
inline constexpr float kHighFromHz = 2700.0f;
inline constexpr float kHighShareFrom = 0.8f;
inline constexpr std::uint64_t kVoiceAfterMs = 30;

// Voicing that comes in after a bright burst is only a syllable's when its
// vowel is about as loud as the burst or louder: a release is a small puff
// of air, a vowel carries most of a syllable's energy (on a speech-alone
// track of the bench, every bright burst the voicing after refused had its
// loudest block 1 to 16 dB below the block judged 30 ms later). A stick or a
// rim struck into words is louder than the words: at its trained level it
// stood 0 to 16 dB above the voice heard 30 ms later, and the words going on
// after it refused a third of such taps. From kBurstOverVowelFromDb above
// what is heard then the voicing after counts less, not at all from
// kBurstOverVowelFullDb.
inline constexpr float kBurstOverVowelFromDb = 0.0f;
inline constexpr float kBurstOverVowelFullDb = 6.0f;

// A release also comes out of its closure: what sounded just before the
// burst is the room (the bursts the voicing after refused on speech alone
// stood -0.5 to 3.1 dB over it). A bright tap struck while the words sound
// has them before it as well as after, and a vowel that follows it is not
// one it opened: such sticks struck into speech 10 dB softer than trained
// came 4 to 19 dB over the room, and were refused. From
// kWordsBeforeFromDb of words over the room the voicing after counts less,
// not at all from kWordsBeforeFullDb. Under speech at 0 and -10 dB this
// found 3 and 6 more taps on the tuning set (4 and 2 under the other
// voices), left the held-out sets as they were (none of their refused
// taps had waited for what follows), and pressed nothing more.
inline constexpr float kWordsBeforeFromDb = 4.0f;
inline constexpr float kWordsBeforeFullDb = 8.0f;

// -----------------------------------------------------------------------------
// 11. Releases whose highs hold
// -----------------------------------------------------------------------------

// A release whose highs are too small a share for that wait (a t or a k before
// a vowel: 0.21 to 0.24 of what it added) can still pass for a snap's or a
// clave's strike. What follows tells them apart: a struck body's high modes
// die first, and two blocks after its loudest its power above kHighFromHz has
// fallen by 6 to 18 dB (p5 to p95 of the taps hit), while a release opens into
// aspiration or frication that holds its highs (within 0.8 to 1.6 dB on the
// presses of other voices) until its vowel, louder than the release, comes in.
// A sound that puts kReleaseHighShareFrom of what it added in the highs (fully
// from kReleaseHighShareFull) and whose highs dropped less than
// kHighsHeldFromDb (fully below kHighsHeldFullDb) is therefore judged only
// kReleaseAfterToMs after its loudest block began, and refused as far as the
// loudest block heard from kReleaseAfterFromMs on reaches its level
// (kVowelOverReleaseFromDb). Both readings count: a wooden stick's ring and a
// tap struck into a fricative hold their highs too, and a tap struck before a
// word is followed by something louder (the drop alone lost 10 taps in noise
// and 25 under speech). A clap under reverb holds its highs as well, but puts
// at most 0.15 of its power there (gated from 0.1, 5 more claps under speech
// were lost). On the bench this took all five bright-burst presses of other
// voices' speech alone and lost 4 of about 5000 taps under speech. Only the
// few sounds whose highs held wait longer, so the latency did not move.
inline constexpr float kReleaseHighShareFrom = 0.15f;
inline constexpr float kReleaseHighShareFull = 0.2f;
inline constexpr float kHighsHeldFromDb = 3.0f;
inline constexpr float kHighsHeldFullDb = 1.5f;
inline constexpr std::uint64_t kReleaseAfterFromMs = 30;
inline constexpr std::uint64_t kReleaseAfterToMs = 60;
inline constexpr float kVowelOverReleaseFromDb = -1.0f;
inline constexpr float kVowelOverReleaseFullDb = 1.0f;

// -----------------------------------------------------------------------------
// 12. Swell
// -----------------------------------------------------------------------------

// A struck body takes its energy in one blow: its envelope is at its
// loudest within a few milliseconds of the strike, a box's or a drum's low
// mode within about half its period. A vowel's envelope swells over several
// pitch periods, however weak its comb reads. AttackMeter::swell times the
// rise from a tenth of the way from what sounded before the sound's last
// strike to its loudest millisecond, in the samples' energy (where a low mode
// shows) and in the edge energy (where a click shows), and keeps the quicker.
// Timed to 90 % of the way (AttackMeter::kSwellTopShare), the short syllables
// of other voices that pressed on speech alone (falls of 40 to 80 ms, voicing
// 0.3 to 0.5) swelled for 17 to 25 ms and both sets' taps, in noise and
// struck into speech, for 12 ms or less but for a handful; but a noise that
// holds its level finds its loudest millisecond anywhere in its hold (a
// steady burst read 27 ms).
// Timed to halfway (AttackMeter::kSwellHalfShare), such a hold has risen
// at once (2 ms) while those syllables took 11 to 18 ms, taps 12 ms at
// most. Only a sound slow by both readings is a swell: the score falls by
// the product of the two ramps. On the bench this took 5 of the 14 presses
// of other voices' speech alone on the tuning set (and most of their false
// presses under taps) and lost no tap on either set.
// A sound held as long as a syllable (kHeldFromMs to kHeldFullMs) whose
// onset did not leap in edge energy as a strike's (kStrikeAttackDb) is a
// swell by the first reading alone, however soon it was halfway: a body
// struck once is fed nothing after the blow and is loudest at once however
// long it rings, while a voice goes on driving its vowel. A rough or breathy
// voice opens a vowel at half its loudness within a millisecond or two and
// swells on to its top for 15 to 40 ms, its comb too weak to be refused for
// voicing (0.1 to 0.5); a steady noise struck with a leap still has its
// loudest millisecond anywhere in its hold. On the bench this took 9 and 7
// of the 28 and 27 presses of rough and breathy voices' speech alone, 1 of
// the 3 of other voices' speech over the held-out taps, and lost 4 of about
// 2800 taps under speech at -10 dB, none at 0 dB or in noise.
inline constexpr float kSwellFromMs = 15.0f;
inline constexpr float kSwellFullMs = 22.0f;
inline constexpr float kHalfSwellFromMs = 9.0f;
inline constexpr float kHalfSwellFullMs = 13.0f;

// The halfway reading is there for a noise that holds, which has no comb of
// harmonics (a narrow resonance's ripple can read as a weak one, 0.45 for a
// steady ringing burst of 80 ms, but such a noise spreads what it adds
// evenly, kStrikeSpreadFrom). A sound that brings a comb of its own (voicing
// from kTiltVoicingMax to kVoicedFrom where none was heard before its onset,
// its power on its low harmonics) and whose envelope took kCombSwellFromMs or
// more to its top is a vowel that swelled, whatever its halfway time: a
// fast, clipped syllable rising out of its consonant's gap is halfway at
// once (0 to 11 ms) and at its top only after a few pitch periods, while a
// struck body is at its top within a few milliseconds. The short syllables
// of quick, high voices that pressed on speech alone took 8 to 17 ms to
// their top with a comb of 0.4 to 0.5 (0.1 to 0.35 before); taps in noise
// took 7 ms or less (95 in 100 of every kind), and many of those struck into
// speech that took longer carried the voicing of the words before them. On
// the bench this took 11 of 26 and 20 of 39 presses of such voices' speech
// alone, and a third of their false presses under taps; under speech it lost
// 1 tap and found 2 over both sets and the other voices, and pressed no more.
inline constexpr float kCombSwellFromMs = 8.0f;
inline constexpr float kCombSwellFullMs = 14.0f;

// -----------------------------------------------------------------------------
// 13. Flat hold
// -----------------------------------------------------------------------------

// A struck body is fed nothing after the blow: from its loudest block on it
// only rings down. A body struck without a click (a cajon's thump, whose
// edge energy leaps by 2 to 7 dB, where a click's leaps by 10 and more)
// rings down fastest of all: no thump hit in noise or under speech stayed
// within 3 dB of its loudest block for more than 30 ms. A voice drives its
// sound: a nasal murmur or a voiced stop's voice bar between voiced words
// puts its power on the pitch alone (a deep voice's, about 100 Hz), where a
// low tap's boom lies, matches its bands and bins (0.9 to 0.99), is at its
// top at once, brings no click (its edge energy hides under the words'),
// has too little comb to be refused for its voicing (0.1 to 0.5), and holds
// its level flat for 40 to 90 ms before it stops or gives way. A sound that
// stayed within kFlatHoldDb of its loudest block for kFlatFromMs (fully
// kFlatFullMs) and whose onset leapt by less than kFlatLeapFromDb (not at
// all from kFlatLeapFullDb) is therefore refused as driven. The taps hit on
// the bench that held so long leapt by 7.5 dB or more (a hand drum or a rim
// ringing slowly down, 1 to 2 dB a block), the presses of such voices' speech
// alone by 1 to 5.5 dB. With other voices on the bench this took 6 of 12
// and 2 of 8 presses of speech alone (tuning and held-out taps), with still
// other voices 2 of 6 (tuning taps), and false presses under the tuning
// taps fell from 0.24 to 0.19 a minute; under our own voices nothing moved.
// It lost no tap at any level, under speech or in noise: the one hit that
// went (under other voices at -10 dB) was a press of the words 340 ms after
// a thump that was itself refused.
inline constexpr float kFlatHoldDb = 3.0f;
inline constexpr float kFlatFromMs = 30.0f;
inline constexpr float kFlatFullMs = 40.0f;
inline constexpr float kFlatLeapFromDb = 4.0f;
inline constexpr float kFlatLeapFullDb = 6.0f;

// -----------------------------------------------------------------------------
// 14. Uneven low sounds
// -----------------------------------------------------------------------------

// A struck body that stands well out of what sounded before adds its power
// over its modes and its strike's noise about as evenly, per bin from
// kHarmonicLowHz to kHarmonicHighHz, as the trained taps of that body lie
// (addedSpread against the same flatness of the trained power); a voiced
// syllable set in from a pause puts it on the sparse comb of its harmonics.
// Against the low profiles of a djembe's slap, a rim shot and a snare's rim
// (trained 0.21 to 0.40), 33 of the 51 presses of other voices' speech alone
// read 0.11 to 0.27 of the trained flatness, 16 to 63 dB out of the pause
// before; every tap hit in noise 0.34 and more. Refused below
// kUnevenToTrainedFull (not at all from kUnevenToTrainedFrom), and only
// - as far as the sound stands kUnevenProminenceFromDb out of what sounded
//   before (fully kUnevenProminenceFullDb): a tap struck into words is read
//   with the words' own swing subtracted bin by bin, which leaves its added
//   power as uneven as a voice's (46 taps hit under speech read under 0.28,
//   34 of them less than 25 dB out);
// - as far as the trained flatness lies above kTrainedEvenFrom (fully
//   kTrainedEvenFull): a cajon's thump is a single boom (trained 0.05), as
//   uneven as a voice, and its presses and hits read alike; a cajon's slap
//   (0.09) has no press of speech below a third of it.
// With other voices on the bench this took 8 of 54 and 15 of 32 presses of
// speech alone (tuning and held-out taps), with still other voices 2 of 10
// and 1 of 6, and lost no tap in noise; under the first voices 9 taps of
// about 2800 at 0 and -10 dB went, and their false presses fell by a fifth
// (tuning taps) and by half (held-out).
inline constexpr float kUnevenToTrainedFull = 0.18f;
inline constexpr float kUnevenToTrainedFrom = 0.28f;
inline constexpr float kUnevenProminenceFromDb = 20.0f;
inline constexpr float kUnevenProminenceFullDb = 28.0f;
inline constexpr float kTrainedEvenFrom = 0.10f;
inline constexpr float kTrainedEvenFull = 0.15f;

// -----------------------------------------------------------------------------
// 15. A low sound's highs
// -----------------------------------------------------------------------------

// A strike is a brief contact: it excites a body over a broad band at once,
// and a slapped box, a drum's skin or a rim sounds its high partials with
// its low modes, in about the trained proportion, at every strike (those
// profiles put 0.026 to 0.051 of their shape above kHighFromHz, and what
// the loudest block of every tap of theirs hit on the bench added there
// read 0.17 or more of that share where it stood 20 dB or more out of what
// sounded before, in noise and under speech, at every level). A voice's
// low murmur (a nasal, a voiced stop's voice bar, a low vowel's onset)
// comes out of a closed or nasal tract and radiates next to nothing up
// there: of a quick, high voice's presses against those profiles, alone and
// between the taps, a quarter added less than 0.08 of the trained share. A
// low sound against a low profile whose trained shape has a slap's highs
// (kTrainedHighsFrom, fully from kTrainedHighsFull; a cajon's thump, a
// boom, has 0.005 there and is not judged so) is therefore refused as far
// as its loudest block, or the block before it, where a strike's click may
// land, added less than kStrikeHighsFrom of the trained share there (fully
// below kStrikeHighsFull), and only
// - as far as it stands kHighsProminenceFromDb out of what sounded before
//   (fully kHighsProminenceFullDb): a tap struck into words is read with
//   the words' highs subtracted, and djembe slaps and rim shots struck so
//   into loud words read down to 0.01 of the trained share standing 14 to
//   15 dB out of them;
// - where its edge energy did not leap as a strike's click does
//   (kStrikeAttackDb): the click is the strike's highs, and two rim shots
//   struck into words 18 dB over the room, their highs in the block taken
//   by the words' own (0.04 of the trained share, 17 to 22 dB out), leapt
//   18 and 24 dB; without this bound they were lost.
// On the bench, with that quick, high voice, this took 7 of 49 and 5 of 18
// presses of speech alone (tuning and held-out taps) and an eighth to a
// third of its false presses under the taps; with other voices 5 of 13
// and 2 of 13 (tuning taps), and a third to a half of their false presses
// under the taps. Under our own voices nothing moved; it lost no tap in
// noise or under speech at 0 dB, and at most 1 at -10 dB on any set (a
// rim shot struck into words, its highs 0.006 of the trained share, 20 dB
// out of them, leaping 10 dB).
inline constexpr float kStrikeHighsFull = 0.08f;
inline constexpr float kStrikeHighsFrom = 0.15f;
inline constexpr float kTrainedHighsFrom = 0.01f;
inline constexpr float kTrainedHighsFull = 0.02f;
inline constexpr float kHighsProminenceFromDb = 16.0f;
inline constexpr float kHighsProminenceFullDb = 20.0f;

// -----------------------------------------------------------------------------
// 16. Blasts of air
// -----------------------------------------------------------------------------

// A plosive spoken close to a microphone, a breath or a bump of its housing
// blows a pressure swing into it that lasts 10 to 40 ms without ringing: a
// single excursion, most of whose power lies below the lowest band
// (kBandEdgesHz[0]), far below the modes of any struck body. A struck body
// rings in its modes, and even a box's boom at 80 Hz leaks little below
// them: what the loudest block of each tap hit on the bench added there
// (over what sounded before it, as for the bands) was at most 0.22 of what
// it added in all for a cajon's thump, whose trained share there is 0.10,
// and at most 0.18 for every other kit, in every room and at every level,
// in noise and under speech. People's recorded words, spoken close to the
// microphone, blow swings of 0.4 to 0.6, and against a low profile such a
// swing was pressed as a thump, against a bright one now and then as a
// strike whose highs a word covered. A sound whose loudest block added
// kBlastShareFrom or more of its power below the bands, or
// kBlastOverTrained times the trained taps' share there if that is more,
// is refused as far as it reaches kBlastShareSpan beyond that. On the bench
// with recorded words it took 4 of 29 presses of speech alone (tuning
// taps) and 5 of 14 with recorded letters and syllables, and lost 2 and 4
// of the 608 and 785 taps struck into those words at -10 dB (a tap struck
// with a word's puff, whose loudest block holds both); nothing moved under
// the synthesizers' voices or in noise. From 0.25 it took 2 presses more
// and lost 6 taps more.
inline constexpr float kBlastShareFrom = 0.35f;
inline constexpr float kBlastOverTrained = 2.5f;
inline constexpr float kBlastShareSpan = 0.15f;

// -----------------------------------------------------------------------------
// 17. Shared helpers
// -----------------------------------------------------------------------------

inline float ramp(float value, float low, float high) {
    return std::clamp((value - low) / (high - low), 0.0f, 1.0f);
}

// How far a voicing reading says a voice's comb is heard: not at all below
// kTiltVoicingMax, fully from where voicing starts to refuse (kVoicedFrom).
inline float combHeard(float voicing) {
    return ramp(voicing, kTiltVoicingMax, kVoicedFrom);
}

// How far what a sound added spreads as evenly as a strike's noise
// (kStrikeSpreadFrom), not as a voice's uneven power.
inline float evenAsNoise(float spread) {
    return ramp(spread, kStrikeSpreadFrom, kStrikeSpreadFull);
}

// The readings the signs of a strike are taken from (kSignHighs and on).
struct StrikeReadings {
    float highShare;
    float spread;
    float binMatch;
    float bandMatch;
    float voicing;
    float heldFlatMs;
    float fallMs;
};

// The weighted share of a strike's signs a sound shows, 0 to 1.
inline float strikeSigns(const StrikeReadings& r) {
    const std::pair<float, StrikeSign> signs[] = {
        {r.highShare, kSignHighs},     {r.spread, kSignEvenNoise}, {r.binMatch, kSignTrainedBins},
        {r.bandMatch, kSignBandShape}, {r.voicing, kSignWeakComb}, {r.heldFlatMs, kSignNotHeldMs},
        {r.fallMs, kSignBriefMs},
    };
    float shown = 0.0f;
    float total = 0.0f;
    for (const auto& [reading, sign] : signs) {
        shown += sign.weight * ramp(reading, sign.voiceAt, sign.strikeAt);
        total += sign.weight;
    }
    return shown / total;
}

// Whether a sound that added `highShare` of its power in the high bands is a
// low one, no click, snap or clap (kBinMatchBrightShare).
inline bool lowSound(float highShare) {
    return highShare < kBinMatchBrightShare;
}

// The part of a per-band reading in the bands that lie wholly between
// `fromHz` and `toHz`.
inline float bandsWithin(const std::array<float, FFTNoiseDetector::kBands>& perBand, float fromHz,
                         float toHz) {
    float within = 0.0f;
    for (std::size_t b = 0; b < FFTNoiseDetector::kBands; ++b) {
        if (kBandEdgesHz[b] >= fromHz && kBandEdgesHz[b + 1] <= toHz) {
            within += perBand[b];
        }
    }
    return within;
}

// The part of a per-band reading that lies above kHighFromHz.
inline float highBandsOf(const std::array<float, FFTNoiseDetector::kBands>& perBand) {
    return bandsWithin(perBand, kHighFromHz, std::numeric_limits<float>::infinity());
}

// The part of a per-band reading that lies below kLowBandsTopHz.
inline float lowBandsOf(const std::array<float, FFTNoiseDetector::kBands>& perBand) {
    return bandsWithin(perBand, 0.0f, kLowBandsTopHz);
}

// A per-band reading summed over every band.
inline float totalOf(const std::array<float, FFTNoiseDetector::kBands>& perBand) {
    float total = 0.0f;
    for (const float p : perBand) {
        total += p;
    }
    return total;
}

// How evenly `count` powers spread: their geometric mean against their
// arithmetic mean, up to 1 (about 0.56 for an even noise read per bin). A
// power of nothing counts as a hundredth of the mean, so one gap does not
// zero it. visit(use) calls use(power) for each of them; it is walked twice.
template <typename Visit>
inline float spreadOf(std::size_t count, Visit&& visit) {
    double sum = 0.0;
    visit([&](double power) { sum += power; });
    if (count == 0 || !(sum > 0.0)) {
        return 0.0f;
    }
    const double mean = sum / static_cast<double>(count);
    double logSum = 0.0;
    visit([&](double power) { logSum += std::log(std::max(power, mean * 0.01)); });
    return static_cast<float>(std::exp(logSum / static_cast<double>(count)) / mean);
}

// Bhattacharyya coefficient of a block's added power per band (`excess`,
// summing to `total` > 0) as shares against a shape of band shares.
template <typename Shape>
inline float shareMatch(const std::array<float, FFTNoiseDetector::kBands>& excess, float total,
                        const Shape& shape) {
    float sum = 0.0f;
    for (std::size_t b = 0; b < FFTNoiseDetector::kBands; ++b) {
        sum += std::sqrt(excess[b] / total * shape[b]);
    }
    return std::min(sum, 1.0f);
}

// The same over the bands as `keep` weighs them (1 reads a band whole, 0
// leaves it out), both shapes read as shares of what is kept; the bands are
// left out only so far that kWordBandsKeptMin of what the block added is
// still read.
template <typename Shape>
inline float keptShareMatch(const std::array<float, FFTNoiseDetector::kBands>& excess, float total,
                            const Shape& shape,
                            const std::array<float, FFTNoiseDetector::kBands>& keep) {
    float dropped = 0.0f;
    for (std::size_t b = 0; b < FFTNoiseDetector::kBands; ++b) {
        dropped += (1.0f - keep[b]) * excess[b];
    }
    if (!(dropped > 0.0f)) {
        return shareMatch(excess, total, shape);
    }
    const float allowed = (1.0f - kWordBandsKeptMin) * total;
    const float scale = dropped > allowed ? allowed / dropped : 1.0f;
    float kept = 0.0f;
    float keptShape = 0.0f;
    float sum = 0.0f;
    for (std::size_t b = 0; b < FFTNoiseDetector::kBands; ++b) {
        const float w = 1.0f - scale * (1.0f - keep[b]);
        kept += w * excess[b];
        keptShape += w * shape[b];
        sum += w * std::sqrt(excess[b] * shape[b]);
    }
    if (!(kept > 0.0f) || !(keptShape > 0.0f)) {
        return 0.0f;
    }
    return std::min(sum / std::sqrt(kept * keptShape), 1.0f);
}

}  // namespace tavrel::detection::rules
