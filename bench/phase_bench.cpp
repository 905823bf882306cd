// A whole-chip phase and a receive-heavy tile through the phase builder.
//
// Whole chip: all 1472 tiles of `arvel`, each sending R (8 or 32) transfers of 8 to 64 words,
// in rounds of one transfer per tile. A transfer is a multicast to 1 to 3 random tiles, or, one
// in eight, a paired 64-bit multicast to a random tile pair; sixteen tiles switch their
// outgoing base half way through. The workload is drawn once from a fixed seed and planned and
// prepared outside the timed loops.
// - ChipOneShotEncoding: every tile's final schedule (from validated placement) encoded from
//   scratch, `build_scheduled_program` without a prefix; the yardstick of the ratios below.
// - ChipValidated: every step at its earliest validated offset, then `finish` on the
//   hardware's thread count. Counters: `placement_over_encoding`, `finish_over_encoding`,
//   `total_over_encoding` and `allocs_per_transfer` (heap allocations of the placement, counted
//   by this binary's `operator new`).
// - ChipDeferredThenFinish: the same search without validation, then `finish`. Such a random
//   chip nearly always leaves some tiles unable to encode (`unencodable_tiles`), so the finish
//   fails (`finished` 0) at the lowest of them; counters `placement_over_encoding` and
//   `total_over_encoding`.
// - ChipFinish/R/threads: `finish` alone on 1 or 2 threads, on a copy (made outside the timed
//   region) of the validated schedules placed again at their offsets without validation, so
//   that no tile holds an encoding; counter `finish_over_encoding`.
// Receive-heavy tile: tile 0 receives N (512, 2048, 8192) 32-word transfers from 64 senders
// through the validated builder; counters `us_per_transfer` and `t_over_t512`, the time for N
// over the time for 512 (16 when placement is linear in N).
//
// Every ratio divides the fastest iteration by the fastest yardstick run (a one-shot encoding, or
// a placement of 512 transfers) timed once within each iteration: other work on a shared
// machine only ever slows a run down, and interleaving lets both sides see the same load.
//
// Figures on the 2-core development machine (Release, incremental cross-check off), shared with
// other builds (load 3 to 8), so every ratio moves by some 20 % from run to run; "after" gives
// the range of three runs of the leaner placement, "now" of one or two runs once the finish checked
// its tiles without listing them (and the edits kept their strong guarantee).
//                                          before   after       now
//   ChipValidated/8   placement/encoding     17.1   12.5-21.1   13.3
//                     finish/encoding        1.62   0.67-0.86   0.68
//                     allocs/transfer        80.7   45.9        47.8
//   ChipValidated/32  placement/encoding     28.8   22.4-23.2   22.2-27.8
//                     finish/encoding        1.86   0.93-1.05   0.70-0.71
//                     total/encoding         31.0   23.5-24.4   22.9-28.5
//                     allocs/transfer        81.0   46.3        48.3
//   ChipDeferredThenFinish/32 total          6.8    5.9-6.4 (the finish fails: 38 tiles)
//   ChipFinish/32/1   finish/encoding        2.83   1.84-2.15   1.60-1.61
//   ChipFinish/32/2   finish/encoding        -      1.86-1.89   1.03-1.10
//   ReceiveHeavyTile  t(8192)/t(512)         39.3   38-42
// In the "after" runs a second thread gained nothing: at that load not even a plain two-thread
// loop ran faster than one. In the "now" runs the other work had the lowest priority. Instructions
// (callgrind, R = 8), which no load disturbs: validated placement went from 44,300 to 32,400 per
// transfer, 15.2 to 12.1 times a one-shot encoding of the final schedules, and the finish after it
// from 1.61 to 1.10 times.
//
// Since then the times are the process's CPU time rather than wall-clock time (a long run on a
// shared machine is preempted far more often than its short yardstick). Instruction counts
// (callgrind, RelWithDebInfo, ChipValidated/8, inclusive counts of `place_validated`,
// `encode_one_shot` and the finish with its worker thread, per timed iteration; see README):
//                                    before (old main)     after (this work on newer main)
//   validated placement / one-shot   625.5M / 53.6M = 11.7  418.5M / 36.3M = 11.5
//   finish / one-shot                55.8M / 53.6M = 1.04   37.2M / 36.3M = 1.02
//   allocations per placed transfer  47.8                   47.9
// The other work that landed meanwhile changed the workload's schedules (the one-shot yardstick
// fell by a third), so only the ratios compare. The same runs in CPU time (one run each, load
// 10 to 14): placement/one-shot 29.3 (R = 8) and 40.8 (R = 32) before.
// Outgoing-base switches on one tile: each trial used to copy the schedule (its switch list
// included), quadratic in the switches; now a trial edits the tile in place and undoes itself.
// After: 0.69 us per switch at 10k, 1.47 at 40k, t(40k)/t(10k) = 8.7 (CPU time). What kept it
// above 4 was the encoder's per-encoding copies of chunk handle lists (words, checkpoints and the
// schedule it encodes: O(n / 128) reference-count updates per switch).
// Since then a switch proves its tile in place from the checkpoint before it, the search no
// longer encodes a proven tile before it starts (with tiles proven in place that copied the
// whole program on every search: 10.5G instructions for N = 8192), and each receive window is
// computed once per placement (moved along as the search raises the offset, then taken by the
// trial, the staged timing and the append). Instruction counts (callgrind, RelWithDebInfo, one
// run of a small driver calling `switch_outgoing_base` 10k and 40k times on tile 0 of a fresh
// builder and placing this benchmark's receive-heavy workload at N = 512 and 8192, inclusive
// counts of each call) and CPU times (this benchmark, `--benchmark_filter=
// 'BM_BaseSwitchesOneTile|BM_ReceiveHeavyTile'`, one run each, load 5 before and 10 to 14 after):
//                                         before                   after
//   switches t(40k)/t(10k), instructions  930.9M / 112.5M = 8.27   123.2M / 29.8M = 4.13
//                           CPU time      8.5 (2.30 us/switch)     4.2 (0.19 us/switch)
//   ReceiveHeavyTile t(8192)/t(512), instr 274.1M / 11.27M = 24.3  166.2M / 9.03M = 18.4
//                           CPU time      32.1 (4.90 us/transfer)  17.0 (1.77 us/transfer)
// A switch costs 3.0k instructions at either size (before: 11.2k at 10k, 23.3k at 40k). What
// still grows with N on the receive-heavy tile, 2.5k of 20.2k instructions per transfer at
// N = 8192 over N = 512: the trial's undo record clones the receiving tile's whole event list
// and the commit releases it (O(N / 128) reference counts each, about 2.0k), and the searches'
// logarithmic lookups; saving only the chunks an edit replaces would remove the first.
// What bounds validated placement, measured (callgrind, R = 8, share of the placements'
// instructions): the per-placement proof (`encoded()` of every touched tile's trial copy) about
// 38 %, heap allocation and freeing about a third of all instructions (some 48 per transfer:
// each trial copy of a tile and each encoding copies chunk handle lists and chunks), receive
// windows computed anew at each step of the search and again by the append (12 %).
//
// Then the tiles became their own encoding's holders: a trial edits the touched tiles in place
// with an undo record, re-emits each from the checkpoint before its first change and checks the
// words it emitted, and the finish copies out the proven words. Instruction counts as above
// (callgrind, RelWithDebInfo, cross-check off, `--benchmark_filter='ChipValidated/8/'` and `/32/`):
//                                    before (earlier runs)    after
//   R = 8   placement / one-shot     418.5M / 36.3M = 11.5    388.3M / 36.4M = 10.7
//           finish / one-shot        1.02                     0.0015 (53k instructions)
//           allocations / transfer   47.9                     18.3
//   R = 32  placement / one-shot     13.9                     1,647.7M / 146.6M = 11.2
//           finish / one-shot        0.93                     0.011
//           allocations / transfer   48.3                     17.1
// CPU time, one run each at load 8 to 9: total / one-shot 15.5 (R = 8) and 21.7 (R = 32), the
// finish 0.12 of a one-shot; before, 17.5 to 29.3 and 24 to 40.8. CPU time still runs about
// twice the instruction ratio.
// What bounds placement now (R = 8, shares of its instructions): the proofs 44 %, of which
// checking the emitted words 22 % (decoding them into listing operations, which allocate for
// every send that carries controls) and emitting them 16 % (placements often land inside a
// tile's program, and everything after the change is emitted again: 1.75 one-shot encodings'
// worth per phase); the search (receive windows and collision scans) some 30 %; the edits
// (a receive rebuilds its tail as fresh chunks, the undo record clones the sequences it
// changes) 15 %; stash, reapply and commit 8 %. The allocations per transfer: a clone of each
// changed sequence for the undo record and the chunk it then copies, a receive's fresh tail
// (its chunk list, chunk and storage) and its window, the staged tile list and the timing's
// receiver list, the decoder's control lists (0.8) and the growth of the tiles' word and
// checkpoint vectors in a fresh builder (1.6 at R = 8). Once trial records cloned sequences into
// storage they keep, a receive's new tail listed its chunks on the stack and the staged tile
// list was reused (with the search's window work that landed meanwhile), R = 8 took 13.2
// allocations per transfer, and 12.5 (placement) and 0.17 (finish) times a one-shot encoding in
// CPU time (one run, load about 1).
//
// Then a trial's undo record stopped cloning the sequences it edits: it keeps only the elements
// from the first change on (and any chunk the edit drops), the edit writes the chunks the tile
// alone holds in place (room grown geometrically, not 128 elements for a short copy), and
// undo, set-aside and reapply put the elements back without allocating; records keep their
// storage and spare chunks from placement to placement. A tile's words and checkpoints also
// start with room for 64 and 16 (a tile ends with some 60 words at R = 8, 245 at R = 32).
// Instruction counts (callgrind, RelWithDebInfo, cross-check off; `place_validated` and
// `encode_one_shot` per call; ReceiveHeavyTile/512 and /8192 from the two `place_heavy` call
// sites, per call). "Records" is the first change alone, on the old main; "after" is both
// changes, on a main that meanwhile also took work on the search:
//                             before                     records          after
//   R = 8  placement/one-shot 349.1M / 36.4M = 9.59      342.7M / 36.9M   318.1M / 36.4M
//                                                        = 9.29           = 8.74
//          allocs/transfer    13.2                       5.2              4.1
//   R = 32 placement/one-shot 1,491.8M / 146.6M = 10.18  -                1,311.0M / 146.4M
//                                                                         = 8.95
//          allocs/transfer    12.1                       -                3.2
//   ReceiveHeavyTile          163.3M / 8.88M = 18.4      134.0M / 8.32M   119.6M / 7.44M
//   t(8192)/t(512)                                       = 16.1           = 16.1
// Summed over the whole run (the fixture's three placements and the timed ones), the edits
// (trial appends, stash, reserve_reapply, reapply, commit) took 631M before and 530M with the
// records at R = 8, 1,498M and 1,073M at R = 32; malloc and free 322M and 147M at R = 8, 708M
// and 286M at R = 32. On this chip's short tiles (a chunk of events or less) the clone was
// cheap, so the saving there is mostly allocation; setting a trial aside copies what it made
// and reapplying writes it again (together about a sixth of validated placement). What bounds
// placement is unchanged: the proofs (more than half) and the search. In CPU time, at load 5 to
// 6, one binary's t(8192)/t(512) moved between 16 and 24 from run to run: before 18.7 and 23.9
// (27.3 and 24.2 ms for N = 8192), after 25.3 to 26.5 (19.2 to 19.9 ms), the N = 512 run
// having gained more (0.72 to 0.85 ms against 1.01 to 1.46); the instruction counts are the
// figure to trust here.
//
// Then the search itself got cheaper: the fixed point of the sender's and receivers' earliest
// offsets, its receive windows and the timing. Counted per validated placement (R = 8, a build
// with counters): 2.0 rounds of the fixed point, 1.0008 trials (0.08 % refused, each a fused
// control pair that did not align, so fewer refused trials is no lever here), 2.0 windows
// computed from the row and 1.5 moved. What the search paid for was lookups: a binary search of
// the tile's events (10.6 per placement) and of its senders for every event of every window it
// scanned, and receivers asked again at the offset they had just given. Now a scan looks each
// sequence up once, or not at all when the window lies after the tile's last event (as a
// receive mostly does), and walks on; the sender, and the receiver that raised the offset last,
// are not asked again at their own answer (receiver searches per placement 3.37 -> 2.51); a
// window already at the offset is kept as it is; a sender's search skips its lookup when the
// send lands after the tile's last one; and an append after a deferred search takes the
// search's windows (stamped with the builder's tiles) instead of computing them again.
// Instruction counts (callgrind, RelWithDebInfo, cross-check off, `--toggle-collect` on the
// timed placements and `encode_one_shot`, inclusive per call; measured on main before the
// trial-record work above, which this does not touch; one-shots in parentheses):
//                                    before                after
//   R = 8   validated placement      349.1M (9.60)         327.3M (9.00)
//           receiver searches        44.3M                 23.2M
//           sender searches          5.8M                  5.2M
//   R = 32  validated placement      1,491.8M (10.18)      1,370.3M (9.35)
//           receiver searches        238.7M                97.4M
//           sender searches          30.2M                 26.2M
//   R = 8   deferred placement       148.8M (4.09)         114.2M (3.14)
// The searches, windows and timing are now some 10 % of validated placement (before: 16 % at
// R = 8, 19 % at R = 32); what is left of them is mostly computing each receiver's window once
// (3 %). On main with the trial-record work as well (the same kind of runs; the finish of
// ChipFinish/8/1, every tile encoded and checked on one thread, without toggles):
//   R = 8   validated placement      318.1M (8.74), receiver searches 24.0M, sender 5.0M
//   R = 32  validated placement      1,309.5M (8.95), receiver searches 116.2M
//   R = 8   deferred placement       88.1M (2.43)
//           finish of every tile     69.4M (1.92)
//   ReceiveHeavyTile t(8192)/t(512)  119.1M / 7.44M = 16.0 (the place_heavy calls of the
//                                    /512 and /8192 runs)
// Deferred placement and finish against validated placement (R = 8): a deferred build whose
// finish succeeds would cost 2.4 + 1.9 = 4.4 one-shots against 8.8 validated; but on this chip
// the finish fails (9 tiles do not encode, 38 at R = 32) and `build_phase` places the whole phase
// again validated: 2.4 + 8.8. A repair re-placing only the failing tiles' steps would in general
// give other offsets than that fallback (a step placed validated may land later, and so move the
// later steps on its tiles), so it would change the phase `build_phase` returns; it is not done.
// How far apart the two are (a one-off driver placing this workload both ways): validated and
// deferred placement give all but 20 of the 11,776 transfers the same offset at R = 8 (206 of
// 47,104 at R = 32), the first at transfer 269 in both; 235 transfers (3,628) touch a tile the
// deferred placement leaves unencodable.
//
// Then the proofs. A trial's first proof on a proven tile stops re-emitting at the first new
// checkpoint after which the old words follow (same cycle, same word-count parity, the same
// senders and events after it, the same horizon) and keeps the old tail, its checkpoints
// shifted; its undo record holds only what it replaced; the check covers only the words it
// emitted, and decodes each instruction into a plain value (no listing operation, no control
// vector per send, controls ordered within their cycle only). Instruction counts (callgrind,
// RelWithDebInfo, cross-check off, whole run, inclusive; per call where "/call"; before: main
// when this work began, after: main with it, including what others landed meanwhile):
//                                       before                  after
//   R = 8   validated placement         349.1M (9.59)           304.1M (8.23)
//           prove (354,230 calls)       847.4M (2,392/call)     738.4M (2,084/call)
//           check_tile_program          2,239/call              1,229/call
//           emit_from                   1,698/call              1,592/call
//   R = 32  validated placement         1,491.8M (10.18)        1,247.8M (8.39)
//           prove (566,368 calls)       1,382.6M                1,228.3M
//           check_tile_program          2,371/call              1,303/call
//           emit_from                   1,717/call              1,724/call
//   allocations per placed transfer: 3.3 (R = 8) and 2.4 (R = 32) after, the proofs adding none.
// What bounds the proofs on this chip is their fixed cost, not the words they emit: at R = 8
// (a build with counters) 78 % of the trials' first proofs raise the tile's horizon (the
// placement lands at or past the end of the program, so there is no tail to rejoin), 93 % of
// the others rejoin, and a proof emits 6.0 words on average and keeps 0.7 old ones. Finding the
// resume point, validating the changed events, setting up the emission and the check, and the
// join's own test cost about what the shorter emission saves (R = 32: none), so the emission
// is no cheaper per call; the check is 45 % cheaper.
//
// Then the search and the append became one call, `place_transfer`, which `build_phase` and
// `place_validated` use: the trial that proves the placement is committed as it stands, where the
// two calls set it aside (copying what it emitted and the events it replaced) and wrote it back
// at the append. Instruction counts (callgrind, RelWithDebInfo, cross-check off, inclusive per
// call of `place_validated` and `encode_one_shot`):
//                                       before                  after
//   R = 8   validated placement         304.1M (8.23)           240.0M / 37.0M = 6.49
//   R = 32  validated placement         1,247.8M (8.39)         989.6M / 148.7M = 6.66
//   allocations per placed transfer     3.3 / 2.4               3.3 / 2.4
// CPU time (one run, load about 1): total / one-shot 6.6 at R = 8 (placement 6.5, finish 0.10)
// and 9.1 at R = 32 (placement 9.0, finish 0.05); ReceiveHeavyTile t(8192)/t(512) = 16.4,
// BaseSwitchesOneTile t(40k)/t(10k) = 4.07. What bounds placement now (R = 8, whole run, shares
// of `place_transfer`'s instructions): the proofs 63 % (emission 25 %, the check 20 %, finding
// the resume point 6 %, splicing words and checkpoints 5 %), the trial's edits 19 %, the
// searches 14 %. Per placed transfer the proofs cost 12.8k instructions, a one-shot encoding of
// the final schedules 3.1k: the proofs alone are about 4 one-shots.
//
// Then the proofs' fixed costs were trimmed: a splice that replaces the whole tail appends
// instead of zeroing and moving; the emission and the check read events as spans of a chunk
// (shared slices counted references, and ranges walked chunk iterators); the emission no longer
// sums its words' cycles for an assertion the check that follows makes anyway; the check
// decodes each instruction into one reused record, tests its controls for order in one pass
// and matches sends to rows along a cursor; and a search of a chunked sequence finds the chunk
// by first elements, then searches one chunk as an array. Outputs are unchanged. Instruction
// counts (callgrind, cross-check off, inclusive per call of `place_validated` and
// `encode_one_shot`; before: `38c2504`):
//                                       before                  after
//   RelWithDebInfo  R = 8               240.0M / 37.0M = 6.49   213.6M / 35.5M = 6.02
//                   R = 32              989.6M / 148.7M = 6.66  869.4M / 142.6M = 6.10
//   per proof (R = 8)  prove            3,979                   3,277
//                      check            1,229                   918
//                      emission         1,592                   1,353
// The one-shot yardstick got 2 to 4 % cheaper too (the same searches and spans), so the ratios
// move less than placement itself. Then, for the cache: a placement fetches its tiles' ends
// (last events, senders, checkpoint and word) ahead as its search begins, so that the misses
// of tiles visited out of memory order overlap, and the resume point's search gallops back from
// the last checkpoint instead of halving the whole list. That costs 0.7 % more instructions and
// saves some 8 % of CPU time. With all of it (Release; CPU time the median of three
// repetitions, two alternating runs of each binary in one sitting, load about 1):
//                                       before                  after
//   R = 8   placement / one-shot, instr 231.5M / 32.5M = 7.12   212.2M / 31.6M = 6.70
//           total / one-shot, CPU time  8.29 to 8.74            6.81 to 6.92
//   R = 32  placement / one-shot, instr 957.1M / 132.4M = 7.23  860.3M / 128.2M = 6.71
//           total / one-shot, CPU time  9.72 to 10.80           8.19 to 8.60
//   finish / one-shot, CPU time         0.07 to 0.18            0.06 to 0.15
//   ReceiveHeavyTile us per transfer    0.88 to 0.96            0.72 to 0.78
//                    t(8192)/t(512)     16.9 to 17.4            16.4 to 16.8
//   BaseSwitchesOneTile us per switch   0.22 to 0.24            0.15 to 0.17
//                    t(40k)/t(10k)      4.26 to 4.31            4.12 to 4.16
//   allocations per placed transfer     3.3 / 2.4               3.3 / 2.4
// Incremental over full encoding at 2048 transfers (encoding_bench): 169 -> 150 times, the full
// encoding having got faster (174 -> 157 us). What bounds placement (Release, R = 8, before
// the cache work, shares of placement in one-shot encodings, 6.64 in all): the proofs 3.84
// (emitting 1.50, checking what they emitted 1.22, finding the resume point 0.35, records and
// splices the rest), the trial's edits 1.38 (receives 1.03, sends 0.35), the searches 1.0, the
// commit 0.44. The emission re-emits about 2.5 times the words of the final programs (a proof
// emits 6 words, a placement proves 3.2 tiles, and one proof in 16 only catches up a horizon
// another placement raised; a tile ends with some 60 words), at about the one-shot's cost per
// word. So at <= 4 everything but the emission would have to fit in 2.5 one-shots, against 5.1.
//
// Then the check stopped checking words that a later proof throws away. A proof used to check
// every word it emitted, though the next proof of the tile mostly re-emits them (a placement at
// a tile's end rewrites its last group and trailing delay): 37.8k checks of 6 words each per
// placement run at R = 8. Now a proof checks the words earlier proofs emitted and it keeps,
// once they make a batch of 16 (a check's fixed cost is some 500 instructions, 4 words' worth),
// and leaves its own to a later proof; the finish checks each proven tile's words from there on
// (4.5k checks of some 20 words per run, and 1,472 in the finish).
// Every word handed out is still checked once against the schedule, before `finish` returns;
// an encoder defect is reported by the proof that keeps the spoiled word or by the finish. The
// finish takes eight neighbouring tiles per task and fetches the next tile's ends ahead.
// Outputs are unchanged. Release, `9bd8e76` against this (instructions: callgrind, per call
// of `place_validated`, `encode_one_shot` and `finish` with its worker; CPU time: median of
// three repetitions, alternating runs of the two binaries, load about 1):
//                                       before                  after
//   R = 8   placement / one-shot, instr 212.2M / 31.6M = 6.70   185.8M / 31.7M = 5.86
//           finish / one-shot, instr    0.01 to 0.03            0.13
//           placement / one-shot, CPU   6.63 to 6.66            6.25 to 6.26
//           finish / one-shot, CPU      0.12 to 0.14            0.20 to 0.25
//           total / one-shot, CPU       6.84 to 6.88            6.53 to 6.55
//   R = 32  placement / one-shot, instr 860.3M / 128.2M = 6.71  762.9M / 128.1M = 5.96
//           finish / one-shot, instr    0.01                    0.04
//           placement / one-shot, CPU   7.38 to 8.00            7.26 to 7.53
//           finish / one-shot, CPU      0.07 to 0.08            0.10 to 0.11
//           total / one-shot, CPU       7.46 to 8.09            7.37 to 7.65
//   ReceiveHeavyTile us per transfer    0.72 to 0.74            0.63 to 0.64
//                    t(8192)/t(512)     16.2 to 16.3            16.5
//   BaseSwitchesOneTile us per switch   0.15 to 0.16            0.13 to 0.14
//                    t(40k)/t(10k)      4.13 to 4.14            4.15
// CPU time gains less than instructions: the checks removed ran on words just emitted, in the
// first-level cache, while the finish's checks read every tile's events and words cold.
//
// Then searches that start where the point mostly lies: the emission steps forward from its
// current event to the first event after a sender's start or end, instead of halving the whole
// event list for each sender, and a receive or send added at a tile's end searches back from
// the end. Outputs are unchanged. `f2c0c95` against this, Release (instructions: callgrind, per
// call; CPU time: median of five repetitions, two alternating runs of each binary, load about 1):
//                                       before                  after
//   R = 8   placement, instructions     186.1M                  182.7M (-1.8 %)
//           one-shot, instructions      31.8M                   31.0M (-2.8 %)
//           placement, CPU time         31.2 to 31.9 ms         29.8 ms
//           one-shot, CPU time          3.89 to 3.91 ms         3.49 to 3.50 ms
//           placement / one-shot, CPU   6.24 to 6.34            6.37 to 6.50
//           finish / one-shot, CPU      0.25 to 0.26            0.19 to 0.20
//           total / one-shot, CPU       6.57 to 6.64            6.69 to 6.86
//   R = 32  placement, instructions     764.3M                  744.0M (-2.6 %)
//           one-shot, instructions      127.4M                  124.6M (-2.2 %)
//           placement, CPU time         147 to 159 ms           143 to 145 ms
//           one-shot, CPU time          18.1 to 19.4 ms         14.2 to 14.3 ms
//           placement / one-shot, CPU   7.64 to 7.86            8.82 to 8.84
//           total / one-shot, CPU       7.75 to 7.98            8.95 to 8.99
//   ReceiveHeavyTile t(8192)/t(512)     17.15 to 17.19          16.86 to 16.89
//   BaseSwitchesOneTile t(40k)/t(10k)   4.16                    4.16
// Placement and its yardstick both got cheaper, the yardstick more: at R = 32 a tile's events
// span several chunks, and each probe of the whole-list search missed the cache. So the ratios
// in CPU time rose while every build got faster.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "vessik_exchange/vessik_exchange.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counting allocator for the whole binary; the library allocates through these. g++ inlines
// them into their callers and then takes the free() of memory from this operator new for a
// mismatch; they are the matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace {

using namespace vessik_exchange;
using vessik_exchange::bench::cpu_seconds;
using vessik_exchange::bench::Draw;
using vessik_exchange::bench::must;

inline constexpr std::uint16_t CHIP_TILES = 1472;
inline constexpr std::uint64_t SEED = 0x5eed'1472;
inline constexpr std::uint32_t MIN_WORDS = 8;
inline constexpr std::uint32_t MAX_WORDS = 64;
inline constexpr std::uint32_t PAIRED_ONE_IN = 8;
inline constexpr std::uint16_t BASE_SWITCH_EVERY = 92;
inline constexpr std::uint8_t BASE_REGISTER = 6;
// The buffers every step names; placement does not depend on them.
inline constexpr std::uint32_t SEND_ADDRESS = 0x40000;
inline constexpr std::uint32_t RECEIVE_ADDRESS = 0x60000;

using Step = std::variant<PreparedTransfer, BaseSwitchStep>;

double seconds_since(double start) {
  return cpu_seconds() - start;
}

/// One tile's paired transfer to a random pair that is neither its own nor holds it.
PreparedTransfer paired_transfer(const Topology& topology, Draw& draw, std::uint16_t source,
                                 std::uint32_t words) {
  const std::uint16_t partner = must(topology.paired_logical(source), "pair lookup");
  for (;;) {
    const std::uint16_t first = draw.tile();
    const std::uint16_t second = must(topology.paired_logical(first), "pair lookup");
    if (first == source || first == partner || second == source || second == partner) continue;
    // Some counts put two controls of a paired row on one cycle; the next count does not.
    for (std::uint32_t items = words / 2;; ++items) {
      auto prepared = prepare_transfer(
          topology, TransferStep{.kind = TransferKind::Paired64,
                                 .source = source,
                                 .receivers = {first, second},
                                 .count = items,
                                 .send_address = SEND_ADDRESS,
                                 .receive_addresses = {RECEIVE_ADDRESS, RECEIVE_ADDRESS}});
      if (prepared) return std::move(*prepared);
    }
  }
}

PreparedTransfer multicast_transfer(const Topology& topology, Draw& draw, std::uint16_t source,
                                    std::uint32_t words) {
  std::vector<std::uint16_t> receivers;
  const std::uint32_t count = draw.between(1, 3);
  while (receivers.size() < count) {
    const std::uint16_t tile = draw.tile();
    if (tile != source && std::ranges::find(receivers, tile) == receivers.end())
      receivers.push_back(tile);
  }
  std::vector<std::uint32_t> receive_addresses(receivers.size(), RECEIVE_ADDRESS);
  return must(prepare_transfer(topology, TransferStep{.kind = TransferKind::Multicast,
                                                      .source = source,
                                                      .receivers = std::move(receivers),
                                                      .count = words,
                                                      .send_address = SEND_ADDRESS,
                                                      .receive_addresses = receive_addresses}),
              "preparing a multicast");
}

std::vector<Step> chip_steps(std::uint32_t rounds) {
  const Topology topology = Topology::arvel();
  Draw draw(SEED);
  std::vector<Step> steps;
  steps.reserve(std::size_t{rounds} * CHIP_TILES + CHIP_TILES / BASE_SWITCH_EVERY);
  for (std::uint32_t round = 0; round < rounds; ++round) {
    for (std::uint16_t tile = 0; tile < CHIP_TILES; ++tile) {
      if (round == rounds / 2 && tile % BASE_SWITCH_EVERY == 0)
        steps.emplace_back(BaseSwitchStep{tile, BASE_REGISTER});
      const std::uint32_t words = draw.between(MIN_WORDS, MAX_WORDS);
      if (draw.between(1, PAIRED_ONE_IN) == 1)
        steps.emplace_back(paired_transfer(topology, draw, tile, words));
      else
        steps.emplace_back(multicast_transfer(topology, draw, tile, words));
    }
  }
  return steps;
}

/// How each transfer is placed: at its earliest validated offset, at its earliest offset without
/// validation, or at a given offset.
enum class Placement { Validated, Deferred, Replayed };

/// Places every step in order; returns the offsets the transfers were placed at. `Replayed`
/// places transfer k at `offsets[k]`.
std::vector<std::uint32_t> place_all(PhaseProgramBuilder& builder, const std::vector<Step>& steps,
                                     Placement placement,
                                     std::span<const std::uint32_t> offsets = {}) {
  std::vector<std::uint32_t> placed;
  for (const Step& step : steps) {
    if (const auto* transfer = std::get_if<PreparedTransfer>(&step)) {
      TransferPlacement at = TransferPlacement::at(0);
      switch (placement) {
        case Placement::Validated:
          // The search and the append in one call, as phases are built.
          placed.push_back(must(builder.place_transfer(*transfer), "placing").offset);
          continue;
        case Placement::Deferred:
          at = must(builder.earliest_transfer_offset_deferred(*transfer), "search");
          break;
        case Placement::Replayed:
          at = TransferPlacement::at(offsets[placed.size()]);
          break;
      }
      must(builder.append_transfer_at(*transfer, at), "placing");
      if (placement != Placement::Deferred) placed.push_back(at.offset());
    } else {
      const auto& base_switch = std::get<BaseSwitchStep>(step);
      must(builder.switch_outgoing_base(base_switch.tile, base_switch.source_register),
           "base switch");
    }
  }
  return placed;
}

// The timed placements go through these, so that a callgrind profile shows each on its own line
// (the fixture's placements do not count there).
[[gnu::noinline]] void place_validated(PhaseProgramBuilder& builder,
                                       const std::vector<Step>& steps) {
  place_all(builder, steps, Placement::Validated);
}
[[gnu::noinline]] void place_deferred(PhaseProgramBuilder& builder,
                                      const std::vector<Step>& steps) {
  place_all(builder, steps, Placement::Deferred);
}

std::size_t transfer_count(const std::vector<Step>& steps) {
  return static_cast<std::size_t>(std::ranges::count_if(
      steps, [](const Step& step) { return std::holds_alternative<PreparedTransfer>(step); }));
}

/// Every tile's final schedule encoded from scratch; returns the number of words.
[[gnu::noinline]] std::size_t encode_one_shot(const PhaseProgramBuilder& builder) {
  std::size_t words = 0;
  for (std::uint16_t tile = 0; tile < builder.tile_count(); ++tile) {
    const TileProgramSchedule& schedule = must(builder.tile_schedule(tile), "tile lookup").get();
    if (schedule.event_cycles() == 0) continue;
    const auto encoding =
        must(build_scheduled_program(schedule.senders(), schedule.receive_events(),
                                     schedule.event_cycles()),
             "one-shot encoding");
    words += encoding.word_sequence().len();
  }
  return words;
}

/// Tiles whose schedule no longer encodes.
std::size_t unencodable_tiles(const PhaseProgramBuilder& builder) {
  std::size_t failing = 0;
  for (std::uint16_t tile = 0; tile < builder.tile_count(); ++tile)
    if (!must(builder.tile_schedule(tile), "tile lookup").get().encoded()) ++failing;
  return failing;
}

struct ChipFixture {
  std::vector<Step> steps;
  std::size_t transfers = 0;
  /// After validated placement; most tiles hold their encoding.
  PhaseProgramBuilder validated{CHIP_TILES};
  /// The same schedules, placed again at the validated offsets without any search or
  /// validation, so that no tile holds an encoding and `finish` has to encode every tile.
  PhaseProgramBuilder replayed{CHIP_TILES};
  /// Tiles that deferred placement leaves unable to encode.
  std::size_t deferred_unencodable = 0;
};

const ChipFixture& chip(std::uint32_t rounds) {
  static std::map<std::uint32_t, std::unique_ptr<ChipFixture>> fixtures;
  auto& slot = fixtures[rounds];
  if (slot) return *slot;
  slot = std::make_unique<ChipFixture>();
  slot->steps = chip_steps(rounds);
  slot->transfers = transfer_count(slot->steps);
  const auto offsets = place_all(slot->validated, slot->steps, Placement::Validated);
  place_all(slot->replayed, slot->steps, Placement::Replayed, offsets);
  PhaseProgramBuilder deferred(CHIP_TILES);
  place_all(deferred, slot->steps, Placement::Deferred);
  slot->deferred_unencodable = unencodable_tiles(deferred);
  return *slot;
}

/// The fastest of the times it was given.
class Fastest {
 public:
  void add(double seconds) { seconds_ = std::min(seconds_, seconds); }
  [[nodiscard]] double seconds() const { return seconds_; }
  /// This time over the yardstick's.
  [[nodiscard]] double over(const Fastest& yardstick) const {
    return seconds_ / yardstick.seconds_;
  }

 private:
  double seconds_ = std::numeric_limits<double>::max();
};

/// Times one one-shot encoding of the fixture's final schedules into `yardstick`; run once per
/// iteration, so that the yardstick sees the same machine load as the iteration.
void time_one_shot(const ChipFixture& f, Fastest& yardstick) {
  const auto start = cpu_seconds();
  benchmark::DoNotOptimize(encode_one_shot(f.validated));
  yardstick.add(seconds_since(start));
}

std::uint32_t rounds_of(const benchmark::State& state) {
  return static_cast<std::uint32_t>(state.range(0));
}

void BM_ChipOneShotEncoding(benchmark::State& state) {
  const ChipFixture& f = chip(rounds_of(state));
  std::size_t words = 0;
  for (auto _ : state) words = encode_one_shot(f.validated);
  state.counters["words"] = static_cast<double>(words);
  state.counters["transfers"] = static_cast<double>(f.transfers);
}

void BM_ChipValidated(benchmark::State& state) {
  const ChipFixture& f = chip(rounds_of(state));
  Fastest placement;
  Fastest finish;
  Fastest total;
  Fastest one_shot;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto start = cpu_seconds();
    PhaseProgramBuilder builder(CHIP_TILES);
    const std::uint64_t allocated_before = g_allocations.load(std::memory_order_relaxed);
    place_validated(builder, f.steps);
    allocations = g_allocations.load(std::memory_order_relaxed) - allocated_before;
    const double placed = seconds_since(start);
    const auto programs = must(builder.finish(), "finish");
    benchmark::DoNotOptimize(programs);
    const double finished = seconds_since(start);
    state.SetIterationTime(finished);
    placement.add(placed);
    finish.add(finished - placed);
    total.add(finished);
    time_one_shot(f, one_shot);
  }
  state.counters["placement_over_encoding"] = placement.over(one_shot);
  state.counters["finish_over_encoding"] = finish.over(one_shot);
  state.counters["total_over_encoding"] = total.over(one_shot);
  state.counters["allocs_per_transfer"] =
      static_cast<double>(allocations) / static_cast<double>(f.transfers);
}

void BM_ChipDeferredThenFinish(benchmark::State& state) {
  const ChipFixture& f = chip(rounds_of(state));
  Fastest placement;
  Fastest total;
  Fastest one_shot;
  bool finished = false;
  for (auto _ : state) {
    const auto start = cpu_seconds();
    PhaseProgramBuilder builder(CHIP_TILES);
    place_deferred(builder, f.steps);
    const double placed = seconds_since(start);
    // A random chip placed without validation nearly always leaves some tile unencodable; the
    // finish then ends with that tile's error, and `build_phase` would start over validated.
    const auto programs = builder.finish();
    benchmark::DoNotOptimize(programs);
    finished = programs.has_value();
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    placement.add(placed);
    total.add(elapsed);
    time_one_shot(f, one_shot);
  }
  state.counters["placement_over_encoding"] = placement.over(one_shot);
  state.counters["total_over_encoding"] = total.over(one_shot);
  state.counters["finished"] = finished ? 1 : 0;
  state.counters["unencodable_tiles"] = static_cast<double>(f.deferred_unencodable);
}

void BM_ChipFinish(benchmark::State& state) {
  const ChipFixture& f = chip(rounds_of(state));
  const auto threads = static_cast<unsigned>(state.range(1));
  Fastest finish;
  Fastest one_shot;
  for (auto _ : state) {
    std::optional<PhaseProgramBuilder> copy(f.replayed);
    const auto start = cpu_seconds();
    auto programs = must(copy->finish(FinishOptions{.threads = threads}), "finish");
    benchmark::DoNotOptimize(programs);
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    finish.add(elapsed);
    copy.reset();
    time_one_shot(f, one_shot);
  }
  state.counters["finish_over_encoding"] = finish.over(one_shot);
  state.counters["threads"] = threads;
}

inline constexpr std::uint16_t HEAVY_RECEIVER = 0;
inline constexpr std::uint16_t HEAVY_SENDERS = 64;
inline constexpr std::uint32_t HEAVY_WORDS = 32;
inline constexpr std::size_t HEAVY_BASE = 512;

std::vector<PreparedTransfer> heavy_transfers(std::size_t count) {
  const Topology topology = Topology::arvel();
  std::vector<PreparedTransfer> transfers;
  transfers.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const auto source = static_cast<std::uint16_t>(1 + k % HEAVY_SENDERS);
    transfers.push_back(must(prepare_transfer(topology, {.kind = TransferKind::Multicast,
                                                         .source = source,
                                                         .receivers = {HEAVY_RECEIVER},
                                                         .count = HEAVY_WORDS,
                                                         .send_address = SEND_ADDRESS,
                                                         .receive_addresses = {RECEIVE_ADDRESS}}),
                             "preparing"));
  }
  return transfers;
}

/// Seconds to place `transfers` into a fresh builder, validated.
double place_heavy(const std::vector<PreparedTransfer>& transfers) {
  const auto start = cpu_seconds();
  PhaseProgramBuilder builder(CHIP_TILES);
  for (const PreparedTransfer& transfer : transfers)
    must(builder.place_transfer(transfer), "placing");
  benchmark::DoNotOptimize(builder);
  return seconds_since(start);
}

void BM_ReceiveHeavyTile(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto transfers = heavy_transfers(count);
  const auto base_transfers = heavy_transfers(HEAVY_BASE);
  Fastest placement;
  Fastest base;
  for (auto _ : state) {
    const double seconds = place_heavy(transfers);
    state.SetIterationTime(seconds);
    placement.add(seconds);
    base.add(place_heavy(base_transfers));
  }
  state.counters["us_per_transfer"] = placement.seconds() * 1e6 / static_cast<double>(count);
  state.counters["t_over_t512"] = placement.over(base);
}

inline constexpr std::size_t SWITCHES_BASE = 10'000;

/// Seconds to put `count` outgoing-base switches on one tile of a fresh builder.
double switch_bases(std::size_t count) {
  const auto start = cpu_seconds();
  PhaseProgramBuilder builder(CHIP_TILES);
  for (std::size_t k = 0; k < count; ++k)
    must(builder.switch_outgoing_base(HEAVY_RECEIVER, BASE_REGISTER), "base switch");
  benchmark::DoNotOptimize(builder);
  return seconds_since(start);
}

void BM_BaseSwitchesOneTile(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Fastest switching;
  Fastest base;
  for (auto _ : state) {
    const double seconds = switch_bases(count);
    state.SetIterationTime(seconds);
    switching.add(seconds);
    base.add(switch_bases(SWITCHES_BASE));
  }
  state.counters["us_per_switch"] = switching.seconds() * 1e6 / static_cast<double>(count);
  state.counters["t_over_t10k"] = switching.over(base);
}

// The ratios take the fastest iteration, so every chip benchmark runs several.
inline constexpr double CHIP_MIN_SECONDS = 4;

void chip_rounds(benchmark::internal::Benchmark* b) {
  for (const std::int64_t rounds : {8, 32}) b->Arg(rounds);
  b->Unit(benchmark::kMillisecond);
}

void chip_timed(benchmark::internal::Benchmark* b) {
  chip_rounds(b);
  b->UseManualTime()->MinTime(CHIP_MIN_SECONDS);
}

void chip_finish(benchmark::internal::Benchmark* b) {
  for (const std::int64_t rounds : {8, 32})
    for (const std::int64_t threads : {1, 2}) b->Args({rounds, threads});
  b->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(CHIP_MIN_SECONDS);
}

BENCHMARK(BM_ChipOneShotEncoding)->Apply(chip_rounds);
BENCHMARK(BM_ChipValidated)->Apply(chip_timed);
BENCHMARK(BM_ChipDeferredThenFinish)->Apply(chip_timed);
BENCHMARK(BM_ChipFinish)->Apply(chip_finish);
BENCHMARK(BM_ReceiveHeavyTile)
    ->Arg(512)
    ->Arg(2048)
    ->Arg(8192)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(CHIP_MIN_SECONDS);
BENCHMARK(BM_BaseSwitchesOneTile)
    ->Arg(10'000)
    ->Arg(40'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(CHIP_MIN_SECONDS);

}  // namespace

BENCHMARK_MAIN();
