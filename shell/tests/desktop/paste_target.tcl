# A window to paste into: whatever its entry holds is written to the file named by the first
# argument, every time it changes.
set out [lindex $argv 0]
wm title . "Dictella paste target"
wm geometry . 600x80+100+600
entry .text -width 60 -textvariable content
pack .text -fill x -padx 10 -pady 20
proc save {args} {
    set f [open $::out w]
    fconfigure $f -encoding utf-8
    puts -nonewline $f $::content
    close $f
}
trace add variable content write save
focus -force .text
