x[include('inc/plain.inc') + '!']y [library(-file = '/inc/plain.inc')]
