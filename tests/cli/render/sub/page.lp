[include('/render/where.inc')]
