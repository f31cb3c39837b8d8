# 5,000 entries of the test directory in one subtree search, every value counted.
import os

import ldap

connection = ldap.initialize(f"ldap://127.0.0.1:{os.environ['TANVO_BENCH_LDAP_PORT']}")
results = connection.search_s("ou=people,dc=example,dc=com", ldap.SCOPE_SUBTREE, "(objectClass=inetOrgPerson)")
values = sum(len(v) for _, attributes in results for v in attributes.values())
print(len(results), values)
connection.unbind_s()
