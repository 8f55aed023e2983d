<?php require __DIR__ . "/../_vars.inc"; show_vars("vpn-login", "VPN portal login"); ?>
<?php if (getenv('AUTHD_AUTHENTICATE_RC') === '1') echo '<p id="vpn-ok">VPN login succeeded</p>'; ?>
</body></html>
