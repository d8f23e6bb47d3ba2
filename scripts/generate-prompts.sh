#!/usr/bin/env bash
# Generates the spoken prompts of the gate and the plate-spelling characters:
# Indonesian speech from espeak-ng (voice "id"), encoded by lame as 44,100 Hz
# stereo MP3, the only format the prompt player plays.
#
#   scripts/generate-prompts.sh [target-folder]      (default ./media)
#
# Writes <target>/v2/*.mp3 and <target>/lpr-characters/{A..Z,0..9}.mp3. Files
# that already exist are kept (delete one to make it again), so a second run
# only checks. Each file appears whole or not at all.
set -euo pipefail

target="${1:-./media}"

for tool in espeak-ng lame perl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "generate-prompts: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# File name (under v2/) and what it says.
prompts=(
  "selamat_datang.mp3|Selamat datang"
  "selamat_jalan.mp3|Selamat jalan"
  "pemotongan_saldo.mp3|Sedang melakukan pemotongan saldo. Mohon tahan kartu hingga proses selesai"
  "saldo_anda_tidak_cukup.mp3|Saldo Anda tidak cukup"
  "tap_kembali_kartu_anda.mp3|Silahkan tap kembali kartu Anda"
  "silahkan_gunakan_qris_untuk_melakukan_pembayaran.mp3|Silahkan gunakan QRIS untuk melakukan pembayaran"
  "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3|Silahkan tap kartu atau tekan tombol tiket"
  "silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3|Silahkan tap kartu e-money atau scan tiket Anda"
  "maaf_plat_nomor_anda_tidak_terdeteksi.mp3|Maaf, plat nomor Anda tidak terdeteksi. Silahkan tekan tombol bantuan untuk memanggil petugas"
  "maaf_plat_nomor_anda_tidak_terdeteksi_out.mp3|Maaf, plat nomor Anda tidak terdeteksi. Silahkan tekan tombol bantuan untuk memanggil petugas"
  "tidak_memiliki_akses.mp3|Mohon maaf, Anda tidak memiliki akses untuk memasuki area tersebut"
  "area_parkir_penuh.mp3|Mohon maaf, area parkir saat ini penuh"
  "jumalah_kendaraan_rawat_inap_anda_penuh.mp3|Mohon maaf, jumlah kendaraan rawat inap Anda sudah penuh"
  "alarm.mp3|Peringatan! Palang pintu dibuka tanpa izin. Peringatan! Palang pintu dibuka tanpa izin"
)

mkdir -p "$target/v2" "$target/lpr-characters"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# speak OUT TEXT, run as a background job: writes OUT through a temporary file.
speak() {
  local out="$1" text="$2" tmp
  tmp="$(mktemp -d "$work/job.XXXXXX")"
  espeak-ng -v id -w "$tmp/mono.wav" "$text"
  # espeak-ng speaks mono; copy each sample to both channels (lame keeps mono
  # input mono whatever mode it is given).
  perl -e '
    binmode STDIN; binmode STDOUT; local $/; my $d = <STDIN>;
    die "not a WAV file\n" unless substr($d, 0, 4) eq "RIFF" && substr($d, 8, 4) eq "WAVE";
    my ($rate, $pcm, $p) = (0, undef, 12);
    while ($p + 8 <= length $d) {
      my ($id, $n) = unpack("a4 V", substr($d, $p, 8));
      if ($id eq "fmt ") {
        my ($fmt, $ch, $r, undef, undef, $bits) = unpack("v v V V v v", substr($d, $p + 8, 16));
        die "need 16-bit mono PCM\n" unless $fmt == 1 && $ch == 1 && $bits == 16;
        $rate = $r;
      } elsif ($id eq "data") {
        $pcm = substr($d, $p + 8, $n);
        last;
      }
      $p += 8 + $n + ($n & 1);
    }
    die "no audio in WAV file\n" unless $rate && defined $pcm;
    my $out = pack("s<*", map { ($_, $_) } unpack("s<*", $pcm));
    print "RIFF", pack("V", 36 + length $out), "WAVE",
          "fmt ", pack("V v v V V v v", 16, 1, 2, $rate, $rate * 4, 4, 16),
          "data", pack("V", length $out), $out;
  ' <"$tmp/mono.wav" >"$tmp/stereo.wav"
  lame --quiet --resample 44.1 -m j -b 96 "$tmp/stereo.wav" "$tmp/out.mp3"
  mv -f "$tmp/out.mp3" "$out"
  rm -rf "$tmp"
}

# The voice's start-up dominates each file: one job per core.
jobs_max="$(nproc 2>/dev/null || echo 2)"
made=0
wanted=()
queue() {
  wanted+=("$1")
  [ -s "$1" ] && return 0
  made=$((made + 1))
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  speak "$1" "$2" &
}

for entry in "${prompts[@]}"; do
  queue "$target/v2/${entry%%|*}" "${entry#*|}"
done
for c in {A..Z} {0..9}; do
  queue "$target/lpr-characters/$c.mp3" "$c"
done
wait || true

missing=0
for f in "${wanted[@]}"; do
  [ -s "$f" ] || { echo "generate-prompts: could not make $f" >&2; missing=1; }
done
[ "$missing" -eq 0 ] || exit 1
echo "generate-prompts: $made file(s) made in $target"
