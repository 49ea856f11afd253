#!/usr/bin/env bash
# Rebuilds the whole published model set from nothing:
#   bash tools/modelkit/build.sh
# fonts (Debian) -> kit venv with the CPU build of PyTorch -> synthetic data -> training
# -> export to ../../models under the remote names -> held-out evaluation (REPORT.md)
# -> sample images (../../samples).
# Everything generated besides the published files stays in tools/modelkit/work/.
# THREADS (default: every processor) caps PyTorch's threads and the generator's processes; the
# detectors and the reader train side by side on half of them each.
# REAL_PLATES (default /work/shared/data/real-plates) is the folder of real photographs: the
# detector trains on the frames of its training videos; its held-out videos and its crops only
# measure. OPEN_IMAGES_PLATES (default /work/shared/data/open-images-plates) holds the Open Images
# photos with plate boxes: the passes of round three train the wide detector on their training
# split; a calibration split (by image id) chooses its operating point and the validation split
# only measures, in evaluate.py.
# Each stage is a step of its own (base, round3 ... round7, pattern, final): `bash build.sh` runs every step
# not done yet (work/steps/NAME.done marks a finished one, so an interrupted build resumes at the step
# it stopped in), `bash build.sh round6 final` runs those steps again. Each step's wall time goes to
# work/times_step_NAME.json, and each export enters the files whose bytes it changed in
# models/MANIFEST.tsv (SHA-256, the step, the training data), from which models/NOTICE is written.
set -euo pipefail
cd "$(dirname "$0")"
THREADS="${THREADS:-$(nproc)}"
export REAL_PLATES="${REAL_PLATES:-/work/shared/data/real-plates}"
export OPEN_IMAGES_PLATES="${OPEN_IMAGES_PLATES:-/work/shared/data/open-images-plates}"
if [ ! -f "$REAL_PLATES/scenes.tsv" ]; then
    echo "no real photographs in $REAL_PLATES (set REAL_PLATES)" >&2
    exit 1
fi
if [ "${ROUND3:-1}" = 1 ] && [ ! -f "$OPEN_IMAGES_PLATES/boxes.tsv" ]; then
    echo "no Open Images photos in $OPEN_IMAGES_PLATES (set OPEN_IMAGES_PLATES)" >&2
    exit 1
fi

FONTS="fonts-dejavu-core fonts-liberation fonts-noto-cjk fonts-unfonts-core fonts-nanum \
fonts-wqy-zenhei fonts-wqy-microhei fonts-ipafont-gothic fonts-ipaexfont-gothic \
fonts-ipafont-mincho fonts-arphic-gbsn00lp fonts-arphic-uming fonts-arphic-ukai fonts-arphic-gkai00mp \
fonts-hanazono fonts-vlgothic fonts-horai-umefont fonts-motoya-l-cedar fonts-baekmuk fonts-unfonts-extra \
fonts-freefont-ttf fonts-urw-base35 fonts-open-sans fonts-lato fonts-b612 fonts-mplus \
fonts-opendin fonts-bebas-neue fonts-dosis"
missing=""
for p in $FONTS; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing
fi

if [ ! -x .venv/bin/python ]; then
    python3 -m venv .venv
fi
# torch is pinned: this version resolves to the CPU build
.venv/bin/pip install -q torch==2.13.0 numpy pillow onnx onnxruntime

PY=.venv/bin/python
mkdir -p work/steps
# the detectors and the reader train side by side, each on half of the threads
DT=$(( THREADS / 2 > 0 ? THREADS / 2 : 1 ))
RT=$(( THREADS - DT > 0 ? THREADS - DT : 1 ))
detectors() {
    # the small network: a first phase, then a gentler one that weighs the background more
    $PY train.py detector --scenes 2400 --steps 1400 --batch 32 --lr 3e-3 --threads "$DT"
    cp work/detector.pt work/detector_phase1.pt
    $PY train.py detector --scenes 2400 --resume work/detector_phase1.pt --steps 300 --batch 32 \
        --lr 1e-3 --warmup 30 --neg-weight 2.0 --threads "$DT" --tag 2
    # then half of every batch from the training videos' frames (changed copies, real and
    # synthetic plates pasted in)
    cp work/detector.pt work/detector_phase2.pt
    $PY train.py detector --scenes 2400 --real 6 --resume work/detector_phase2.pt --steps 600 --batch 32 \
        --lr 1e-3 --warmup 30 --neg-weight 2.0 --threads "$DT" --tag 3
    cp work/detector.pt work/detector_phase3.pt
    $PY train.py detector --scenes 2400 --real 6 --resume work/detector_phase3.pt --steps 400 --batch 32 \
        --lr 4e-4 --warmup 10 --neg-weight 2.0 --threads "$DT" --tag 4
    # the wide network (the default and the larger v14 sizes): half of every batch from the
    # training videos from the start
    $PY train.py detector --width wide --scenes 2400 --real 12 --steps 3000 --batch 32 --lr 3e-3 \
        --warmup 150 --neg-weight 1.5 --threads "$DT" --out detector_wide.pt --tag wide
    # then hard examples: a quarter of every batch from windows around the boxes the wide network
    # finds on no boxed plate of eight more changed copies of each training frame
    $PY train.py detector --scenes 2400 --real 12 --resume work/detector_wide.pt --hard 8 --steps 1200 \
        --batch 32 --lr 1e-3 --warmup 30 --neg-weight 1.5 --threads "$DT" --out detector_wide_hard.pt --tag hard
}
# a further reader pass at 1e-3 with a share of pitched Brazilian crops (in place of synthetic ones):
# from_checkpoint out tag steps warm-up share threads [further options]
pitched_pass() {
    $PY train.py reader --resume "work/$1" --crops 100000 --real-look 40000 --real-share 0.3 \
        --real-look-br 20000 --real-share-br "$6" --steps "$4" --batch 128 --lr 1e-3 --warmup "$5" --bf16 --aug \
        --threads "$7" --out "$2" --tag "$3" "${@:8}"
}
# the last pass of each reader also stretches crops across by up to a quarter (real plates' characters
# come wider than the drawn ones)
WIDER=(--aug-xscale 0.8 1.2)
readers() {
    # one run on crops drawn with the whole training font pool, each batch moved, sheared and
    # recoloured at random, 30% of every batch drawn after real plates; then a gentler pass; then
    # one with 15% more of Brazilian plates at their fixed pitch (in place of synthetic crops) and
    # a last one with a quarter, as the wide reader's last passes
    $PY train.py reader --crops 100000 --real-look 40000 --real-share 0.3 --steps "${READER_STEPS:-5500}" \
        --batch 128 --lr 3e-3 --bf16 --aug --threads "$RT"
    $PY train.py reader --resume work/reader.pt --crops 100000 --real-look 40000 --real-share 0.3 \
        --steps 3000 --batch 128 --lr 1e-3 --warmup 100 --bf16 --aug --threads "$RT" --out reader_real1.pt --tag real1
    pitched_pass reader_real1.pt reader_br.pt br 2000 100 0.15 "$RT"
    pitched_pass reader_br.pt reader_br2.pt br2 1500 50 0.25 "$RT" "${WIDER[@]}"
}
# the wide reader (the default and the larger v14/v15 reader sizes): the first run as the small
# reader's, then passes with the Brazilian share: 3000 steps, then two last passes with a quarter
# of every batch, one after a further 1500 steps and one straight from the 3000; the published
# network is the mean of the two last ones (nets.average_states)
reader_wide() {
    $PY train.py reader --width wide --crops 100000 --real-look 40000 --real-share 0.3 --steps 5500 --batch 128 \
        --lr 3e-3 --bf16 --aug --threads "$RT" --out reader_wide.pt --tag wide
}
reader_wide_br23() {
    pitched_pass reader_wide_br.pt reader_wide_br2.pt widebr2 1500 50 0.15 "$DT"
    pitched_pass reader_wide_br2.pt reader_wide_br3.pt widebr3 1500 50 0.25 "$DT" "${WIDER[@]}"
}
# the base step: the data, then two lanes of half the threads each: the detectors, then the wide
# reader's passes; the wide reader's first run, the small reader, then the wide reader's other last
# pass; then every file of models/
step_base() {
$PY train.py data --scenes 2400 --crops 100000 --real 6 --real-look 40000 --real-look-br 20000 --procs "$THREADS"
$PY train.py data --scenes 0 --crops 0 --real 12 --procs "$THREADS" --tag real
reader_wide > work/reader_wide.log 2>&1 &
WPID=$!
detectors > work/detector.log 2>&1 &
DPID=$!
wait $WPID
readers > work/reader.log 2>&1 &
RPID=$!
wait $DPID
pitched_pass reader_wide.pt reader_wide_br.pt widebr 3000 100 0.15 "$DT" >> work/reader_wide.log 2>&1
reader_wide_br23 >> work/reader_wide.log 2>&1 &
BPID=$!
wait $RPID
pitched_pass reader_wide_br.pt reader_wide_br3b.pt widebr3b 1500 50 0.25 "$RT" "${WIDER[@]}" \
    > work/reader_wide3b.log 2>&1
wait $BPID
$PY train.py average --inputs reader_wide_br3.pt reader_wide_br3b.pt --out reader_wide_avg.pt
tail -n 2 work/detector.log work/reader.log work/reader_wide.log work/reader_wide3b.log
# the small detector keeps the knee of the set published before; the wide one, the default and the
# larger v14 sizes, gets the highest knee that keeps the synthetic validation recall (see README);
# the readers: v16 the wide and the small network once each, v15/v14 medium the wide one twice and
# the small one, large both at four widths, the surest reading kept
$PY export.py --work work --models ../../models --procs "$THREADS" --knee 0.42 \
    --detector-large detector_wide_hard.pt --large-default --large-no-flip --reader reader_br2.pt \
    --reader-large reader_wide_avg.pt --reader-large-default --second-look 0.05 --large-partner \
    --largest-looks 0 0.05 0.1 -0.05 --v16-partner --step base
}
# round three (ROUND3=0 skips it), from the networks just published (read back from their files,
# batch norms folded): the wide detector with a share of every batch from the Open Images photos'
# training split (its calibration split chooses the operating point, its validation split only
# measures), from scenes of the real photos' plate designs (Brazilian, Mercosur, European two-line,
# United States; small and close plates; painted lettering and grilles as hard negatives) and from
# the dashcam frames, then hard windows of the training frames; beside it the wide reader, then the
# small one, with United States and one-line European plates besides the real-look and pitched
# Brazilian shares
step_round3() {
    $PY train.py data --scenes 0 --crops 0 --world 1500 --open-images 3 --real-look-us 15000 --real-look-eu1 15000 \
        --procs "$THREADS"
    world_detector() {
        $PY train.py detector --init-published ../../models --scenes 2400 --real 6 --real-share 0.2 --world 1500 \
            --world-share 0.2 --open-images 3 --open-images-share 0.4 --steps "${WORLD_STEPS:-1800}" --batch 16 \
            --lr 7e-4 --warmup 50 --neg-weight 1.5 --threads "$DT" --out detector_wide_world.pt --tag world
        $PY train.py detector --resume work/detector_wide_world.pt --hard 2 --scenes 2400 --real 6 --real-share 0.2 \
            --world 1500 --world-share 0.15 --open-images 3 --open-images-share 0.35 --steps 400 --batch 24 \
            --lr 4e-4 --warmup 10 --neg-weight 1.5 --threads "$DT" --out detector_wide_world_hard.pt --tag worldhard
    }
    world_detector > work/detector_world.log 2>&1 &
    DPID=$!
    world_reader() {
        $PY train.py reader --init-published ../../models --width "$1" --crops 100000 --real-look 40000 \
            --real-share 0.3 --real-look-br 20000 --real-share-br 0.2 --real-look-us 15000 --real-share-us 0.1 \
            --real-look-eu1 15000 --real-share-eu1 0.08 --steps 800 --batch 128 --lr 5e-4 --warmup 30 --bf16 --aug \
            --aug-xscale 0.8 1.2 --threads "$2" --out "$3" --tag "$4"
    }
    world_reader wide "$RT" reader_wide_world.pt wideworld > work/reader_world.log 2>&1
    wait $DPID
    world_reader base "$THREADS" reader_world.pt world >> work/reader_world.log 2>&1
    # each averaged with the network it started from: most of the new plates' gain, less of the
    # other scripts' loss
    $PY train.py average --init-published ../../models --width wide --inputs reader_wide_world.pt \
        --out reader_wide_world_avg.pt
    $PY train.py average --init-published ../../models --width base --inputs reader_world.pt --out reader_world_avg.pt
    $PY export.py --work work --models ../../models --procs "$THREADS" --wide-detector-only detector_wide_world_hard.pt \
        --readers-only --reader reader_world_avg.pt --reader-large reader_wide_world_avg.pt --reader-large-default \
        --second-look 0.05 --large-partner --largest-looks 0 0.05 0.1 -0.05 --v16-partner --step round3
}
# round four (ROUND4=0 skips it), from the readers round three published: the boxed plates of the
# Open Images training photos and of the training videos, read by the published large reader
# (kept when sure and when the medium reader agrees: pseudo.py), and real-look plates rich in the
# confusable pairs, a third of the European ones black; both readers fine-tuned with shares of
# those besides the earlier ones, each averaged with the network it started from; the wide
# detector fine-tuned again with more of the Open Images photos
step_round4() {
    $PY train.py data --scenes 0 --crops 0 --real-look-cf 15000 --pseudo --procs "$THREADS"
    r4_reader() {
        $PY train.py reader --init-published ../../models --width "$1" --crops 100000 --real-look 40000 \
            --real-share 0.2 --real-look-br 20000 --real-share-br 0.15 --real-look-us 15000 --real-share-us 0.1 \
            --real-look-eu1 15000 --real-share-eu1 0.08 --real-look-cf 15000 --real-share-cf 0.12 --pseudo \
            --pseudo-share 0.1 --steps "$2" --batch 128 --lr 5e-4 --warmup 30 --bf16 --aug --aug-xscale 0.8 1.2 \
            --threads "$3" --out "$4" --tag "$5"
    }
    # the wide detector again from the published one, half of every batch from the Open Images
    # training photos, then hard windows; beside it the wide reader, then the small one
    r4_detector() {
        $PY train.py detector --init-published ../../models --scenes 2400 --real 6 --real-share 0.15 --world 1500 \
            --world-share 0.15 --open-images 3 --open-images-share 0.5 --steps 2400 --batch 16 --lr 7e-4 \
            --warmup 50 --neg-weight 1.5 --threads "$DT" --out detector_wide_r4.pt --tag r4
        $PY train.py detector --resume work/detector_wide_r4.pt --hard 2 --scenes 2400 --real 6 --real-share 0.2 \
            --world 1500 --world-share 0.15 --open-images 3 --open-images-share 0.35 --steps 400 --batch 24 \
            --lr 4e-4 --warmup 10 --neg-weight 1.5 --threads "$DT" --out detector_wide_r4_hard.pt --tag r4hard
    }
    r4_detector > work/detector_r4.log 2>&1 &
    DPID=$!
    r4_reader wide 800 "$RT" reader_wide_r4.pt wider4 > work/reader_r4.log 2>&1
    r4_reader base 800 "$RT" reader_r4.pt r4 >> work/reader_r4.log 2>&1
    wait $DPID
    $PY train.py average --init-published ../../models --width wide --inputs reader_wide_r4.pt --out reader_wide_r4_avg.pt
    $PY train.py average --init-published ../../models --width base --inputs reader_r4.pt --out reader_r4_avg.pt
    $PY export.py --work work --models ../../models --procs "$THREADS" --wide-detector-only detector_wide_r4_hard.pt \
        --readers-only --reader reader_r4_avg.pt \
        --reader-large reader_wide_r4_avg.pt --reader-large-default --second-look 0.05 --large-partner \
        --largest-looks 0 0.05 0.1 -0.05 --v16-partner --step round4
}
# a round's reader passes (PASSES WIDE SMALL STEP: PASSES trains one network from its width, threads
# and name), the wide network's beside the small one's, then the readers' files from both (the
# medium and large files keep the surest of their readings, as published in rounds five and six;
# round seven makes them vote)
reader_round() {
    $1 wide "$RT" "$2" > "work/$2.log" 2>&1 &
    local wpid=$!
    $1 base "$DT" "$3" > "work/$3.log" 2>&1
    wait $wpid
    $PY export.py --work work --models ../../models --procs "$THREADS" --readers-only --reader "$3.pt" \
        --reader-large "$2.pt" --reader-large-default --second-look 0.05 --large-partner \
        --largest-looks 0 0.05 0.1 -0.05 --v16-partner --step "$4"
}
# round five (ROUND5=0 skips it), from the networks round four published: the Open Images
# training plates read by eye (open_images_texts.tsv; the training videos' plates read by the
# published readers as in round four); three passes of each reader with shares of 15%, 30% and
# 20% (with less of the drawn real-look plates) of those, averaged together
r5_reader() {  # width threads out tag read-share [options]
    $PY train.py reader --init-published ../../models --width "$1" --crops 100000 --real-look 40000 \
        --real-share 0.2 --real-look-br 20000 --real-share-br 0.15 --real-look-us 15000 --real-share-us 0.1 \
        --real-look-eu1 15000 --real-share-eu1 0.08 --real-look-cf 15000 --real-share-cf 0.12 --read \
        --read-share "$5" --steps 800 --batch 128 --lr 5e-4 --warmup 30 --bf16 --aug --aug-xscale 0.8 1.2 \
        --threads "$2" --out "$3" --tag "$4" "${@:6}"
}
step_round5() {
    $PY train.py data --scenes 0 --crops 0 --read --procs "$THREADS"
    r5_readers() {  # width threads name
        r5_reader "$1" "$2" "$3_a.pt" "$3a" 0.15
        r5_reader "$1" "$2" "$3_b.pt" "$3b" 0.3
        r5_reader "$1" "$2" "$3_c.pt" "$3c" 0.2 --real-share 0.12 --real-share-cf 0.08
        $PY train.py average --width "$1" --inputs "$3_a.pt" "$3_b.pt" "$3_c.pt" --out "$3.pt"
    }
    reader_round r5_readers reader_wide_r5 reader_r5 round5
}
# round six (ROUND6=0 skips it), from the readers round five published: British plates of the
# earlier formats among the one-line European ones (without I or Q), word-like personalised United
# States texts, and on a share of both a 1 drawn as the face's I (synth.py; the sets above are
# drawn so already); three passes of each reader with more of every batch from the drawn plates of
# every script, averaged together and then with the network they started from
step_round6() {
    r6_readers() {  # width threads name
        local less=(--real-share 0.1 --real-share-br 0.1 --real-share-us 0.08 --real-share-cf 0.08)
        r5_reader "$1" "$2" "$3_a.pt" "$3a" 0.15 "${less[@]}"
        r5_reader "$1" "$2" "$3_b.pt" "$3b" 0.25 "${less[@]}"
        r5_reader "$1" "$2" "$3_c.pt" "$3c" 0.2 "${less[@]}" --real-share 0.06 --real-share-cf 0.05
        $PY train.py average --width "$1" --inputs "$3_a.pt" "$3_b.pt" "$3_c.pt" --out "$3_soup.pt"
        $PY train.py average --init-published ../../models --width "$1" --inputs "$3_soup.pt" --out "$3.pt"
    }
    reader_round r6_readers reader_wide_r6 reader_r6 round6
}
# round eight, measured and not published, so it is no step of the default build (`bash build.sh
# round8` runs it): plates of national registration patterns whose faces draw O and 0, I and 1 (some
# of the time B and 8, S and 5, Z and 2) alike, so that only the pattern tells them apart, with marks
# between and around the groups and boxes cut at the first or last character
# (synth.make_pattern_crop, 15% of every batch); one pass of the wide reader from the published one
# (the sets at the sizes this round used), averaged with it, measured as the default pair with the
# published small network beside the published pair (select_readers.py); nothing is exported
r8_reader() {  # width threads out tag
    $PY train.py reader --init-published ../../models --width "$1" --crops 40000 --real-look 20000 \
        --real-share 0.1 --real-look-br 10000 --real-share-br 0.1 --real-look-us 8000 --real-share-us 0.08 \
        --real-look-eu1 8000 --real-share-eu1 0.08 --real-look-cf 8000 --real-share-cf 0.05 --read --read-share 0.15 \
        --pattern 20000 --pattern-share 0.15 --steps 300 --batch 128 --lr 5e-4 --warmup 30 --bf16 --aug \
        --aug-xscale 0.8 1.2 --threads "$2" --out "$3" --tag "$4"
}
step_round8() {
    $PY train.py data --scenes 0 --crops 40000 --real-look 20000 --real-look-br 10000 --real-look-us 8000 \
        --real-look-eu1 8000 --real-look-cf 8000 --read --pattern 20000 --procs "$THREADS"
    r8_reader wide "$THREADS" reader_wide_r8_pass.pt wider8 > work/reader_r8.log 2>&1
    $PY train.py average --init-published ../../models --width wide --inputs reader_wide_r8_pass.pt --out reader_wide_r8.pt
    $PY -c "import torch, export; torch.save(export.reader_from_published('../../models', \
export.PUBLISHED_SMALL_READER).state_dict(), 'work/reader_small_published.pt')"
    $PY select_readers.py --name published --procs "$THREADS" --threads "$THREADS"
    $PY select_readers.py --name r8 --wide reader_wide_r8.pt --small reader_small_published.pt \
        --procs "$THREADS" --threads "$THREADS"
}
# round nine, measured and not published, so no step of the default build (`bash build.sh round9`
# runs it): longer passes of both readers from the published ones (2500 steps of 128): the pattern
# plates at 25% of every batch; the milder draw of them (synth.SHARED_PAIRS_MILD) at 15%; the same
# batch without pattern plates (the control); the milder draw at a lower learning rate; the read plates
# at 35% without pattern plates at the lower learning rate. Each pass
# alone and averaged with the published network, measured as the default pair (select_readers.py)
r9_reader() {  # width threads out tag lr [options]
    $PY train.py reader --init-published ../../models --width "$1" --crops 40000 --real-look 20000 \
        --real-share 0.1 --real-look-br 10000 --real-share-br 0.1 --real-look-us 8000 --real-share-us 0.08 \
        --real-look-eu1 8000 --real-share-eu1 0.06 --real-look-cf 8000 --real-share-cf 0.05 --read --read-share 0.15 \
        --steps 2500 --batch 128 --lr "$5" --warmup 50 --bf16 --aug --aug-xscale 0.8 1.2 --threads "$2" --procs 2 \
        --out "$3" --tag "$4" "${@:6}"
}
step_round9() {
    $PY train.py data --scenes 0 --crops 40000 --real-look 20000 --real-look-br 10000 --real-look-us 8000 \
        --real-look-eu1 8000 --real-look-cf 8000 --read --pattern 20000 --pattern-mild 20000 --procs "$THREADS"
    $PY select_readers.py --name published --procs "$THREADS" --threads "$THREADS"
    local name lr opts
    for pass in "r9 7e-4 --pattern 20000 --pattern-share 0.25" "r10 7e-4 --pattern-mild 20000 --pattern-share 0.15" \
                "r11 7e-4" "r12 3e-4 --pattern-mild 20000 --pattern-share 0.15" "r13 3e-4 --read-share 0.35"; do
        read -r name lr opts <<< "$pass"
        # shellcheck disable=SC2086
        r9_reader wide "$RT" "reader_wide_${name}_pass.pt" "wide$name" "$lr" $opts > "work/reader_${name}_wide.log" 2>&1 &
        local wpid=$!
        # shellcheck disable=SC2086
        r9_reader base "$DT" "reader_${name}_pass.pt" "$name" "$lr" $opts > "work/reader_${name}_small.log" 2>&1
        wait $wpid
        $PY train.py average --init-published ../../models --width wide --inputs "reader_wide_${name}_pass.pt" \
            --out "reader_wide_${name}_avg.pt"
        $PY train.py average --init-published ../../models --width base --inputs "reader_${name}_pass.pt" \
            --out "reader_${name}_avg.pt"
        for kind in pass avg; do
            $PY select_readers.py --name "${name}${kind#pass}" --wide "reader_wide_${name}_$kind.pt" \
                --small "reader_${name}_$kind.pt" --procs "$THREADS" --threads "$THREADS"
        done
    done
}
# United States rear views, measured and not published, so it is no step of the default build (`bash
# build.sh usrear` runs it): daylight rear views of cars, SUVs and pickups with the plate in
# colourful or pictorial state designs, often in a dealer's frame, in a recess beside the tail lights
# or on the bumper, 25-70 px high at the input, with badges, model names, bumper stickers, lamps,
# painted lettering and grilles that are not plates (synth.make_us_rear_scene); two passes of the
# wide detector from the published one with round four's other sources (15% and 20% of every batch
# from the rear views), then the mean of both passes and the published network; each candidate's
# operating point by the calibration photos' rule, measured beside the published detector
# (select_detectors.py); nothing is exported
us_rear_pass() {  # steps lr share out tag
    $PY train.py detector --init-published ../../models --scenes 2400 --real 6 --real-share 0.15 --world 1500 \
        --world-share 0.1 --us-rear 1500 --us-rear-share "$3" --open-images 3 --open-images-share 0.4 --steps "$1" \
        --batch 16 --lr "$2" --warmup 50 --neg-weight 1.5 --threads "$THREADS" --procs "$THREADS" --out "$4" \
        --tag "$5" > "work/$5.log" 2>&1
}
step_usrear() {
    $PY train.py data --scenes 2400 --crops 0 --real 6 --world 1500 --us-rear 1500 --open-images 3 --procs "$THREADS"
    us_rear_pass 2000 5e-4 0.15 detector_wide_usrear.pt usrear
    us_rear_pass 1500 3e-4 0.2 detector_wide_usrear2.pt usrear2
    $PY -c "import torch, export; torch.save(export.detector_from_published('../../models').state_dict(), \
'work/detector_wide_published.pt')"
    $PY train.py average --inputs detector_wide_usrear.pt detector_wide_usrear2.pt detector_wide_published.pt \
        --out detector_wide_usrear_soup.pt
    $PY select_detectors.py --name published --procs "$THREADS" --threads "$THREADS"
    for name in usrear usrear2 usrear_soup; do
        $PY select_detectors.py --name "$name" --detector "detector_wide_$name.pt" --procs "$THREADS" \
            --threads "$THREADS"
    done
}
# round seven (ROUND7=0 skips it), no training: the medium and large files vote over further looks of
# both networks (nets.VoteReader, export.VOTE_LOOKS), from the networks of the readers' files
step_round7() {
    $PY export.py --models ../../models --voting-only --step round7 --threads "$THREADS"
}
# the pattern step (PATTERN=0 skips it), no training: every reader file ends with the decision of
# O and 0, I and 1 by the plate's pattern and a reading's confidence that of its characters
# (nets.TextEnding), rewritten from the networks of the published files
step_pattern() {
    $PY export.py --models ../../models --readers-from-published --step pattern --threads "$THREADS"
}
# the transformer readers (encoder from the reader just published, decoder trained on the crops, on
# half of the threads) beside the measurement and the samples
step_final() {
    $PY seq2seq.py train --crops 100000 --real-look 40000 --minutes "${SEQ2SEQ_MINUTES:-30}" --threads "$RT" \
        > work/seq2seq.log 2>&1 &
    local spid=$!
    $PY evaluate.py --models ../../models --work work --report REPORT.md --procs "$DT"
    $PY make_samples.py --models ../../models --out ../../samples
    wait $spid
    tail -n 1 work/seq2seq.log
    $PY seq2seq.py export --work work --models ../../models --threads "$THREADS"
    $PY manifest.py --models ../../models --step transformers
    # measured through the system's own reader: needs the project built (make build)
    if [ -x ../../.venv/bin/python ]; then
        ../../.venv/bin/python evaluate_seq2seq.py --report REPORT.md --work work --procs "$THREADS"
    fi
}

# a step, unless it is done already (work/steps/NAME.done) or named on the command line; its wall
# time to work/times_step_NAME.json
run_step() {
    local name=$1 forced=$2 t0
    if [ -f "work/steps/$name.done" ] && [ "$forced" = 0 ]; then
        echo "step $name: done before, skipped"
        return
    fi
    rm -f "work/steps/$name.done"
    t0=$(date +%s)
    echo "step $name"
    "step_$name"
    echo "{\"step\": \"$name\", \"seconds\": $(( $(date +%s) - t0 )), \"threads\": $THREADS}" \
        > "work/times_step_$name.json"
    touch "work/steps/$name.done"
}
STEPS=(base)
# the rounds after one that is left out build on it, so they are left out too
if [ "${ROUND3:-1}" = 1 ]; then STEPS+=(round3)
    if [ "${ROUND4:-1}" = 1 ]; then STEPS+=(round4)
        if [ "${ROUND5:-1}" = 1 ]; then STEPS+=(round5)
            if [ "${ROUND6:-1}" = 1 ]; then STEPS+=(round6); fi
            if [ "${ROUND7:-1}" = 1 ]; then STEPS+=(round7)
                if [ "${PATTERN:-1}" = 1 ]; then STEPS+=(pattern); fi
            fi
        fi
    fi
fi
STEPS+=(final)
if [ $# -gt 0 ]; then
    for name in "$@"; do
        declare -F "step_$name" >/dev/null || { echo "no step $name (steps: ${STEPS[*]})" >&2; exit 1; }
        run_step "$name" 1
    done
else
    for name in "${STEPS[@]}"; do
        run_step "$name" 0
    done
fi
