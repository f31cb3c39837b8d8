<?php
// 5,000 entries of the test directory in one subtree search, every value counted.
$connection = ldap_connect('ldap://127.0.0.1:' . getenv('TANVO_BENCH_LDAP_PORT'));
ldap_set_option($connection, LDAP_OPT_PROTOCOL_VERSION, 3);
$search = ldap_search($connection, 'ou=people,dc=example,dc=com', '(objectClass=inetOrgPerson)');
$entries = ldap_get_entries($connection, $search);
$values = 0;
for ($i = 0; $i < $entries['count']; $i++) {
    for ($j = 0; $j < $entries[$i]['count']; $j++) {
        $values += $entries[$i][$entries[$i][$j]]['count'];
    }
}
echo $entries['count'], ' ', $values, "\n";
ldap_unbind($connection);
