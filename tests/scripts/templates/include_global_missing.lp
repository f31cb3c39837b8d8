[include('nosuch.inc') + '!']
