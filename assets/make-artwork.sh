#!/usr/bin/env bash
# Rebuilds the installation's fonts and artwork from Debian packages (fonts-inter, fonts-sora,
# woff2, imagemagick, webp). The results are kept in the tree; this script is how they were made.
set -euo pipefail
cd "$(dirname "$0")"
CONVERT=/usr/bin/convert
SORA=/usr/share/fonts/opentype/sora/Sora-SemiBold.otf
INTER=/usr/share/fonts/opentype/inter/Inter-Regular.otf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Fonts: WOFF2 of the two open fonts (SIL Open Font License 1.1).
mkdir -p fonts
cp "$INTER" "$work/inter-ui.otf" && woff2_compress "$work/inter-ui.otf" >/dev/null && mv "$work/inter-ui.woff2" fonts/
cp "$SORA" "$work/sora-ui.otf" && woff2_compress "$work/sora-ui.otf" >/dev/null && mv "$work/sora-ui.woff2" fonts/

# The mark: a "V" cut from the brand gradient on a dark rounded square.
logo() { # size out
  local s=$1 out=$2
  "$CONVERT" -size "${s}x${s}" gradient:'#7c5cff'-'#22d3ee' -rotate 90 "$work/grad.png"
  "$CONVERT" -size "${s}x${s}" xc:none -fill white \
    -draw "polygon $((s*22/100)),$((s*26/100)) $((s*38/100)),$((s*26/100)) $((s*50/100)),$((s*60/100)) $((s*62/100)),$((s*26/100)) $((s*78/100)),$((s*26/100)) $((s*56/100)),$((s*78/100)) $((s*44/100)),$((s*78/100))" \
    "$work/v.png"
  "$CONVERT" "$work/grad.png" "$work/v.png" -alpha off -compose copy_opacity -composite "$work/vg.png"
  "$CONVERT" -size "${s}x${s}" xc:none -fill '#17171d' -draw "roundrectangle 0,0 $((s-1)),$((s-1)) $((s*22/100)),$((s*22/100))" \
    "$work/vg.png" -compose over -composite -strip "PNG32:$out"
}
mkdir -p brand icons
logo 128 brand/logo-ui.png
for s in 16 32 48 256; do logo "$s" "$work/icon-$s.png"; done
"$CONVERT" "$work/icon-16.png" "$work/icon-32.png" "$work/icon-48.png" "$work/icon-256.png" icon.ico

# A speech bubble for the community link (not any company's mark).
"$CONVERT" -size 64x64 xc:none -fill '#5865f2' -draw "roundrectangle 4,8 59,46 12,12" \
  -draw "polygon 16,44 28,44 14,58" -fill white -draw "circle 20,27 24,27" -draw "circle 32,27 36,27" \
  -draw "circle 44,27 48,27" -strip PNG32:icons/discord.png
# The notice mark: a rounded triangle with an exclamation.
"$CONVERT" -size 48x48 xc:none -fill '#fbbf24' -draw "polygon 24,4 46,43 2,43" -fill '#101014' \
  -draw "rectangle 22,16 26,31" -draw "circle 24,37 26,37" -strip PNG32:icons/onboarding-alert.png

# A gradient card with a title, as JPEG, PNG or WebP.
card() { # width height from to title out [quality]
  local w=$1 h=$2 from=$3 to=$4 title=$5 out=$6 q=${7:-82}
  "$CONVERT" -size "${w}x${h}" gradient:"$from"-"$to" -rotate 0 \
    \( -size "${w}x${h}" xc:none -fill 'rgba(255,255,255,0.07)' -draw "circle $((w*80/100)),$((h*20/100)) $((w*80/100)),$((h*70/100))" \) \
    -compose over -composite \
    -font "$SORA" -fill white -pointsize $((h/7)) -gravity southwest -annotate +$((w/20))+$((h/10)) "$title" \
    -strip "PNG32:$work/card.png"
  case "$out" in
    *.webp) cwebp -quiet -q "$q" "$work/card.png" -o "$out" ;;
    *.jpg) "$CONVERT" "$work/card.png" -quality "$q" "$out" ;;
    *) cp "$work/card.png" "$out" ;;
  esac
}
card 600 220 '#3b2a8c' '#0e5566' 'Comunidade Velqora' brand/discord-community.jpg
card 1280 720 '#0b1f4a' '#1b6fd1' 'Rede' brand/network-background.jpg 78

mkdir -p games comparisons catalog themes/thumbnails317
card 640 360 '#6b1020' '#f0475a' 'Valorant' games/valorant.webp
card 640 360 '#1f4d1a' '#6fbf3a' 'Minecraft' games/minecraft.webp
card 640 360 '#3a2a10' '#d19a2e' 'GTA V' games/gta.webp
card 640 360 '#2a1459' '#a24cf0' 'Fortnite' comparisons/fortnite.webp
card 640 360 '#1f4d1a' '#6fbf3a' 'Minecraft' comparisons/minecraft.webp
card 640 360 '#6b1020' '#f0475a' 'Valorant' comparisons/valorant.webp

catalog_item() { card 320 180 "$2" "$3" "$4" "catalog/$1.webp" 80; }
catalog_item minecraft '#1f4d1a' '#6fbf3a' 'Minecraft'
catalog_item roblox '#2b2b2b' '#e2231a' 'Roblox'
catalog_item valorant '#6b1020' '#f0475a' 'Valorant'
catalog_item fortnite '#2a1459' '#a24cf0' 'Fortnite'
catalog_item sims4 '#0e4d2f' '#35c47a' 'The Sims 4'
catalog_item rocket '#0b2a5c' '#f28c28' 'Rocket League'
catalog_item cs2 '#2b2410' '#e0a526' 'CS2'
catalog_item pubg '#3a3210' '#e8b923' 'PUBG'
catalog_item gta '#3a2a10' '#d19a2e' 'GTA V'
catalog_item apex '#4a0f0f' '#da292a' 'Apex Legends'
catalog_item warzone '#1d2a1d' '#7d9c5a' 'Warzone'
catalog_item dbd '#1a0d0d' '#8b1c1c' 'Dead by Daylight'
catalog_item lol '#0a1f33' '#c89b3c' 'League of Legends'
catalog_item overwatch '#2b1a0a' '#f99e1a' 'Overwatch 2'
catalog_item vscode '#0b2a4a' '#23a9f2' 'VS Code'
catalog_item photoshop '#061c33' '#31a8ff' 'Photoshop'
catalog_item obs '#1a1a2e' '#6f6f8f' 'OBS Studio'
catalog_item pycharm '#0d3b2e' '#21d789' 'PyCharm'
catalog_item androidstudio '#0f3320' '#3ddc84' 'Android Studio'
catalog_item gimp '#2e2a1f' '#8c7b5a' 'GIMP'
catalog_item steam '#0f1b2a' '#1b6fa8' 'Steam'
catalog_item krita '#2a1540' '#3babff' 'Krita'
catalog_item webstorm '#062a3a' '#07c3f2' 'WebStorm'
catalog_item idea '#2a0f3a' '#fe315d' 'IntelliJ IDEA'
catalog_item shotcut '#1a1a1a' '#2f8ce0' 'Shotcut'
catalog_item kdenlive '#0d2233' '#527eb2' 'Kdenlive'
catalog_item amd '#1a1a1a' '#ed1c24' 'AMD'
catalog_item nvidia '#0f1a05' '#76b900' 'NVIDIA'
catalog_item spotify '#0a2a14' '#1db954' 'Spotify'
catalog_item discord '#1e2150' '#5865f2' 'Discord'

theme() { card 317 178 "$2" "$3" "$4" "themes/thumbnails317/$1.png"; }
theme classic '#101014' '#2a2a33' 'Clássico'
theme aurora '#0b3d3a' '#7c5cff' 'Aurora'
theme galaxy '#0b0b2a' '#5b2a9c' 'Galáxia'
theme fire '#3a0a05' '#f05a28' 'Fogo'
theme ice '#0a2a3a' '#9be7ff' 'Gelo'
theme earth '#2a1f0f' '#8c6a3a' 'Terra'
theme sakura '#3a1a2a' '#f4a7c4' 'Sakura'
theme samurai '#1a0a0a' '#c0392b' 'Samurai'
theme cyberpunk '#1a0a2a' '#f3e600' 'Cyberpunk'
theme forest '#0a2a14' '#3a8c4a' 'Floresta'
theme ocean '#051a3a' '#1b8fd1' 'Oceano'
theme eclipse '#050505' '#f5c542' 'Eclipse'
