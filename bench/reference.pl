#!/usr/bin/perl
# The header that `protosift -q -fNAME FILES...` must write, made without the
# tool: every CR dropped and everything from the first Ctrl-Z on ignored in
# each input, lines that begin with ";*" copied with those two characters
# blanked, the frame around them, and CR LF for every line end written.
# Usage: reference.pl FILES... > expected.h
use strict;
use warnings;

binmode STDOUT;
my $out = "\n#ifndef __ZIRBOPROT__\n#define __ZIRBOPROT__\n\n#ifdef __cplusplus\nextern \"C\" {\n#endif // __cplusplus\n";
for my $file (@ARGV) {
    open(my $in, '<:raw', $file) or die "$file: $!\n";
    my $text = do { local $/; <$in> } // '';
    close $in;
    $text =~ s/\x1a.*//s;
    $text =~ tr/\r//d;
    for my $line (split /(?<=\n)/, $text) {
        $out .= "  " . substr($line, 2) if substr($line, 0, 2) eq ';*';
    }
}
$out .= "\n#ifdef __cplusplus\n}\n#endif // __cplusplus\n#endif // __ZIRBOPROT__\n";
$out =~ s/\n/\r\n/g;
print $out;
