# The code blocks of a Markdown page that the tests take from it (sourced).
# page_blocks KEY PAGE DIR: the code block that follows a line
# "<!-- KEY: NAME -->" goes to the file DIR/NAME, its parent directories
# made; it is written as it stands, each line with its line end.
page_blocks() {
  local key=$1 page=$2 dir=$3 line name="" in_block=0
  while IFS= read -r line; do
    if [ $in_block = 1 ]; then
      if [[ $line == '```'* ]]; then
        in_block=0 name=""
      else
        printf '%s\n' "$line" >>"$dir/$name"
      fi
    elif [[ $line =~ ^'<!-- '"$key"': '([^ ]+)' -->'$ ]]; then
      name=${BASH_REMATCH[1]}
    elif [ -n "$name" ] && [[ $line == '```'* ]]; then
      in_block=1
      mkdir -p "$(dirname "$dir/$name")"
      : >"$dir/$name"
    fi
  done <"$page"
}
