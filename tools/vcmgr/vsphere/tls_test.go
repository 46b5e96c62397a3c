package vsphere_test

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/pem"
	"errors"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"testing"
	"time"

	"kyv/vcmgr/labtest"
	"kyv/vcmgr/vsphere"
)

// authority is a certificate authority made for a test, written as PEM.
type authority struct {
	cert *x509.Certificate
	key  *ecdsa.PrivateKey
	pem  string // file
}

var systemCA *authority // stands in for the system's authorities (SSL_CERT_FILE)

func TestMain(m *testing.M) {
	dir, err := os.MkdirTemp("", "vsphere-tls")
	if err != nil {
		panic(err)
	}
	systemCA = newAuthority(dir, "system")
	// The system's authorities are read once per process, at their first use: from here on.
	os.Setenv("SSL_CERT_FILE", systemCA.pem)
	os.Setenv("SSL_CERT_DIR", filepath.Join(dir, "none"))
	code := m.Run()
	os.RemoveAll(dir)
	os.Exit(code)
}

func newAuthority(dir, name string) *authority {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		panic(err)
	}
	tpl := &x509.Certificate{SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: name + " test authority"},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour), IsCA: true,
		KeyUsage: x509.KeyUsageCertSign | x509.KeyUsageDigitalSignature, BasicConstraintsValid: true}
	der, err := x509.CreateCertificate(rand.Reader, tpl, tpl, &key.PublicKey, key)
	if err != nil {
		panic(err)
	}
	cert, _ := x509.ParseCertificate(der)
	p := filepath.Join(dir, name+".pem")
	if err := os.WriteFile(p, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), 0o600); err != nil {
		panic(err)
	}
	return &authority{cert: cert, key: key, pem: p}
}

// serverCert is a certificate for 127.0.0.1 signed by a.
func (a *authority) serverCert(t *testing.T) tls.Certificate {
	t.Helper()
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	tpl := &x509.Certificate{SerialNumber: big.NewInt(2), Subject: pkix.Name{CommonName: "vcenter"},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour),
		KeyUsage: x509.KeyUsageDigitalSignature, ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		IPAddresses: []net.IP{net.ParseIP("127.0.0.1")}}
	der, err := x509.CreateCertificate(rand.Reader, tpl, a.cert, &key.PublicKey, a.key)
	if err != nil {
		t.Fatal(err)
	}
	return tls.Certificate{Certificate: [][]byte{der, a.cert.Raw}, PrivateKey: key}
}

// Certificates are verified against the system's authorities and those of --ca_file together;
// --insecure verifies nothing.
func TestCertificatesAreVerifiedAgainstTheSystemsAndTheGivenAuthorities(t *testing.T) {
	extra := newAuthority(t.TempDir(), "extra")
	withExtra, err := vsphere.TrustedRoots(extra.pem)
	if err != nil {
		t.Fatal(err)
	}
	for _, tc := range []struct {
		name     string
		signer   *authority
		opt      vsphere.Options
		verified bool
	}{
		{"signed by a system authority, with a CA file", systemCA, vsphere.Options{Roots: withExtra}, true},
		{"signed by the CA file's authority", extra, vsphere.Options{Roots: withExtra}, true},
		{"signed by a system authority, no CA file", systemCA, vsphere.Options{}, true},
		{"signed by another authority", extra, vsphere.Options{}, false},
		{"signed by another authority, insecure", extra, vsphere.Options{Insecure: true}, true},
	} {
		t.Run(tc.name, func(t *testing.T) {
			sim := labtest.StartTLS(t, tc.signer.serverCert(t))
			_, err := vsphere.NewPool(tc.opt, nil).Session(context.Background(), sim.Account())
			if tc.verified {
				if err != nil {
					t.Fatalf("session: %v", err)
				}
				return
			}
			var unknown x509.UnknownAuthorityError
			if !errors.As(err, &unknown) || !vsphere.IsTransport(err) {
				t.Errorf("session: %v, want an unknown authority, taken for a connection failure", err)
			}
		})
	}
}

func TestTrustedRootsRefusesUnusableFiles(t *testing.T) {
	dir := t.TempDir()
	notPEM := filepath.Join(dir, "not.pem")
	if err := os.WriteFile(notPEM, []byte("not a certificate"), 0o600); err != nil {
		t.Fatal(err)
	}
	for _, f := range []string{filepath.Join(dir, "missing.pem"), notPEM} {
		if _, err := vsphere.TrustedRoots(f); err == nil {
			t.Errorf("%s accepted", f)
		}
	}
	if roots, err := vsphere.TrustedRoots(""); roots != nil || err != nil {
		t.Errorf("no file: %v, %v; want the system's authorities alone (nil)", roots, err)
	}
}
