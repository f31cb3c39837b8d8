[session_start('bench')][session_addvar('visits')][var(visits = integer(var(visits)) + 1)]<p>visits: [$visits]</p>
