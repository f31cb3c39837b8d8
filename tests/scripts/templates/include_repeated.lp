[local(t = ''); loop(3) => { #t += include('inc/menu.inc') + loop_count }; #t]|[include('inc/plain.inc') + include('inc/plain.inc')]|[protect => { include('include_repeated.lp') }; error_msg()]
