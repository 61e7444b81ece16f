#!/usr/bin/env bash
# Follows the README's recipe for a kernel program of one's own, word for word, in a copy of the
# project with a scratch home folder, and checks what the program prints.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/project" "$work/home"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/project" -xf -

# The commands of the fenced block that follows the recipe's marker.
recipe=$(awk '/<!-- recipe: own kernel program -->/ { found = 1; next }
              found && /^```/ { if (inside) exit; inside = 1; next }
              inside { print }' "$source_dir/README.md")
if [[ -z $recipe ]]; then
  echo "README.md has no recipe block after its marker" >&2
  exit 1
fi

cd "$work/project"
HOME=$work/home bash -euo pipefail -c "$recipe" >"$work/recipe.log" 2>&1 || {
  cat "$work/recipe.log" >&2
  echo "the recipe failed" >&2
  exit 1
}
expected='0 1 4 9 16 25 36 49 '
last=$(tail -n 1 "$work/recipe.log")
if [[ $last != "$expected" ]]; then
  echo "the recipe's program printed '$last', expected '$expected'" >&2
  exit 1
fi
echo "the recipe builds and runs its program"
