#!/usr/bin/perl
# TRY may return from the middle of an expression; with g++ 12 members or
# temporaries already built in that expression are then never destroyed. So
# TRY stands only as a whole statement (`TRY(x);`), a whole initialiser
# (`auto v = TRY(x);`) or a whole return value (`return TRY(x);`).
use strict;
use warnings;
use File::Find;

my $src = shift // die "usage: try_usage.pl SRC_DIR\n";
my $bad = 0;
my $balanced = qr/(\((?:[^()]++|(?-1))*\))/;
find({ no_chdir => 1, wanted => sub {
    return unless /\.(cpp|h)$/;
    my $file = $File::Find::name;
    open(my $fh, '<', $file) or die "$file: $!";
    local $/;
    my $text = <$fh>;
    close $fh;
    # Comments go first (a `;` in one would end a statement); line breaks stay.
    $text =~ s{(^|\s)//[^\n]*}{$1}g;
    while ($text =~ /\bTRY(?=\()/g) {
        my $at = pos($text) - 3;
        my $line = 1 + (substr($text, 0, $at) =~ tr/\n//);
        # The macro's own definition.
        next if substr($text, 0, $at) =~ /#define\s+$/;
        my $rest = substr($text, $at + 3);
        $rest =~ /^$balanced/ or next;
        my $after = substr($rest, length($1));
        my ($before) = substr($text, 0, $at) =~ /([^;{}]*)$/;
        $before =~ s/^\s+|\s+$//g;
        # A label, a case or an `else` may lead a statement.
        $before =~ s/^(?:else|case\b[^:]*:|default\s*:)\s*//;
        $before =~ s/^(?:for|if|while)\s*$balanced\s*//;
        # `T v =` declares, `v =` or `r.field =` assigns: nothing of the
        # statement is built before TRY runs.
        my $whole = $before eq '' || $before eq 'return' || $before =~ /^[\w:<>,\s&*]+?\s+[\w]+\s*=$/
            || $before =~ /^[\w.]+(?:->\w+)*\s*=$/;
        unless ($whole && $after =~ /^\s*;/) {
            print "$file:$line: TRY inside an expression; give it a statement of its own\n";
            $bad = 1;
        }
    }
}}, $src);
print "try: every TRY is a whole statement\n" unless $bad;
exit $bad;
